# Installs the build into a throw-away prefix and runs the installed tool
# through its link in bin: it must find its library and its recorder there.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "install failed:\n${output}")
endif()
set(tool ${WORK_DIR}/prefix/bin/ovk-capture)
if(NOT IS_SYMLINK ${tool})
  message(FATAL_ERROR "${tool} is not the link to the installed tool")
endif()
get_filename_component(real ${tool} REALPATH)
get_filename_component(folder ${real} DIRECTORY)
if(NOT EXISTS ${folder}/wpr.exe)
  message(FATAL_ERROR "no recorder beside the installed tool in ${folder}")
endif()
execute_process(COMMAND ${tool} --version RESULT_VARIABLE result OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output MATCHES "^ovk-capture ${VERSION}\n$")
  message(FATAL_ERROR "the installed tool does not run (${result}):\n${output}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
