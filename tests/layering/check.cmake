# Builds the two probe modules of tests/CMakeLists.txt in the build folder BUILD_DIR: the one
# that includes only headers of modules it declares builds; the one that includes a header of
# a module it does not declare fails, because that header is not found.
cmake_minimum_required(VERSION 3.25)
function(build_probe target result_var output_var)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${output}" PARENT_SCOPE)
endfunction()

build_probe(q_layering_probe_declared result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the probe that includes only declared modules' headers did not build:\n${output}")
endif()

build_probe(q_layering_probe_undeclared result output)
if(result EQUAL 0)
  message(FATAL_ERROR "the probe that includes an undeclared module's header built")
endif()
# GCC: "client/http/url.h: No such file or directory"; clang: "'client/http/url.h' file not found".
if(NOT output MATCHES "client/http/url\\.h(: No such file or directory|' file not found)")
  message(FATAL_ERROR "the probe failed, but not for the undeclared header:\n${output}")
endif()
message(STATUS "an undeclared module's header is not found:\n${output}")
