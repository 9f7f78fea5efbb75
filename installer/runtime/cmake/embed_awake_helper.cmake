# Writes the C++ source that carries the built keep-awake helper byte for byte.
#   cmake -DINPUT=<helper> -DOUTPUT=<file.cpp> -P embed_awake_helper.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
if(size EQUAL 0)
  message(FATAL_ERROR "the keep-awake helper ${INPUT} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated at build time from vd-installer-tablet-awake-aarch64.
#include \"awake_helper.hpp\"

namespace vd::runtime {
namespace {

alignas(16) constexpr char kHelper[${size}] = {
    ${bytes}
};

}  // namespace

constinit const std::string_view ACTIVITY_HELPER_BYTES{kHelper, sizeof kHelper};

}  // namespace vd::runtime
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
