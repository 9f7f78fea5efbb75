# Writes the source revision into the generated build identity; run on every build, it rewrites the
# file only when the revision changed, so an unchanged tree recompiles nothing.
#   cmake -DSOURCE_DIR=... -DINPUT=build_id.cpp.in -DOUTPUT=build_id.cpp -P build_id.cmake
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse HEAD
                OUTPUT_VARIABLE vd_build_id OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE vd_build_id_result ERROR_QUIET)
if(NOT vd_build_id_result EQUAL 0 OR NOT vd_build_id MATCHES "^[0-9a-f]+$")
  string(REPEAT "0" 40 vd_build_id)
endif()
configure_file(${INPUT} ${OUTPUT} @ONLY)
