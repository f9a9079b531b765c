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
# The recorder is installed once: sbin/ovk-recorder is a link to that file.
get_filename_component(recorder ${WORK_DIR}/prefix/sbin/ovk-recorder REALPATH)
if(NOT IS_SYMLINK ${WORK_DIR}/prefix/sbin/ovk-recorder OR NOT recorder STREQUAL ${folder}/wpr.exe
   OR EXISTS ${WORK_DIR}/prefix/bin/ovk-recorder)
  message(FATAL_ERROR "the recorder is not one file (${folder}/wpr.exe) with sbin/ovk-recorder its link")
endif()
# The flame-graph page's parts, where the build had them to install.
if(PAGE)
  foreach(part speedscope.js speedscope.css font.woff2 start.js page.css LICENSE.txt release.txt)
    if(NOT EXISTS ${folder}/page/${part})
      message(FATAL_ERROR "the page's ${part} is not installed beside the tool in ${folder}/page")
    endif()
  endforeach()
endif()
execute_process(COMMAND ${tool} --version RESULT_VARIABLE result OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output MATCHES "^ovk-capture ${VERSION}\n$")
  message(FATAL_ERROR "the installed tool does not run (${result}):\n${output}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
