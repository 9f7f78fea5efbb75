# Builds the tablet's keep-awake helper: a static AArch64 executable without a C library.
# Script mode, so the build and the reproducibility test run the very same recipe:
#   cmake -DCLANG=<clang++> -DSOURCE_DIR=<tablet-helper/src> -DWORK_DIR=<objects> -DOUTPUT=<file>
#         -P build_helper.cmake
# The output depends only on the sources and the compiler: no paths, build ids or time stamps.

foreach(var CLANG SOURCE_DIR WORK_DIR OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_helper.cmake needs -D${var}=...")
  endif()
endforeach()

set(target_flags --target=aarch64-linux-gnu)
set(compile_flags
  -std=c++20 -Os -g0
  -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector
  -fno-pic -ffunction-sections -fdata-sections -fno-ident
  -Wall -Wextra -Werror
  "-ffile-prefix-map=${SOURCE_DIR}=."
  "-ffile-prefix-map=${WORK_DIR}=.")
set(link_flags
  -fuse-ld=lld -nostdlib -static
  -Wl,--gc-sections -Wl,--build-id=none -Wl,-z,noexecstack -Wl,-z,norelro -Wl,--strip-all)

file(MAKE_DIRECTORY "${WORK_DIR}")
set(objects)
foreach(source helper_logic.cpp start_aarch64.cpp)
  set(extra)
  if(source STREQUAL "start_aarch64.cpp")
    # Its memset and memcpy loops must not be recognised as calls to themselves.
    set(extra -fno-builtin)
  endif()
  string(REPLACE ".cpp" ".o" object "${source}")
  execute_process(
    COMMAND "${CLANG}" ${target_flags} ${compile_flags} ${extra}
            -c "${SOURCE_DIR}/${source}" -o "${WORK_DIR}/${object}"
    WORKING_DIRECTORY "${WORK_DIR}"
    COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND objects "${WORK_DIR}/${object}")
endforeach()

execute_process(
  COMMAND "${CLANG}" ${target_flags} ${link_flags} ${objects} -o "${OUTPUT}.tmp"
  WORKING_DIRECTORY "${WORK_DIR}"
  COMMAND_ERROR_IS_FATAL ANY)
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
