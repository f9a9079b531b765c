# Installs the build into a throw-away prefix, then configures, builds and runs
# a consumer that knows nothing but find_package(OvkPlatform).
#
# A cross build passes TOOLCHAIN_FILE (and QT_MINGW_PREFIX for it), the
# EMULATOR that runs its programs (words joined by "|") and QT_DLL_DIR, the
# folder of the QtCore DLL that the installed library loads.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(configure_args -DCMAKE_PREFIX_PATH=${prefix})
set(runner "")
set(consumer ${WORK_DIR}/build/consumer)
if(TOOLCHAIN_FILE)
  # The toolchain finds packages only under its roots: the package's own
  # folder is named directly.
  set(configure_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}
      -DOVK_QT_MINGW_PREFIX=${QT_MINGW_PREFIX}
      -DOvkPlatform_DIR=${prefix}/lib/cmake/OvkPlatform)
  string(REPLACE "|" ";" emulator "${EMULATOR}")
  # Wine looks for DLLs on WINEPATH, in Windows notation (Z: is the root).
  set(ENV{WINEPATH} "Z:${prefix}/bin;Z:${QT_DLL_DIR}")
  set(runner ${emulator})
  set(consumer ${consumer}.exe)
  if(NOT EXISTS ${prefix}/bin/libOvkPlatform.dll)
    message(FATAL_ERROR "the package holds no bin/libOvkPlatform.dll")
  endif()
endif()
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -G ${GENERATOR} ${configure_args}
    "-DCMAKE_CXX_FLAGS=${CONSUMER_CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${runner} ${consumer})
if(NOT last_output MATCHES "arguments: -start CPU")
  message(FATAL_ERROR "unexpected consumer output: ${last_output}")
endif()
