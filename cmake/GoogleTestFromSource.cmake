# GoogleTest compiled by the build's own compiler, for cross builds: Debian's
# packaged libraries are built for the host. libgtest-dev ships the sources.
set(OVK_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources used by cross builds")
if(NOT EXISTS ${OVK_GTEST_SOURCE_DIR}/googletest/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${OVK_GTEST_SOURCE_DIR} (install libgtest-dev)")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# On Windows GoogleTest then uses the system's own locks, not winpthread's.
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(${OVK_GTEST_SOURCE_DIR}/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
