# Runs the Windows test programs of a cross build under Wine.
#
# Every test program is started by the emulator below, in a private Wine
# prefix under the build folder. Creating a prefix takes several seconds, so a
# setup test boots it once per CTest run, before any test program starts, and
# a cleanup test ends it (cmake/WineSession.sh); the fixture OVK_TEST_FIXTURE
# names ties the test programs to them.
find_program(OVK_WINE NAMES wine DOC "Wine's launcher")
set(ovk_wine_env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all
    # No Mono or Gecko: a fresh prefix would otherwise offer to download them.
    "WINEDLLOVERRIDES=mscoree,mshtml=")
if(NOT OVK_WINE)
  # Debian's wine64 alone puts no launcher on PATH, only the 64-bit loader.
  find_program(OVK_WINE NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH
               DOC "Wine's 64-bit loader")
  if(OVK_WINE)
    list(APPEND ovk_wine_env WINELOADER=${OVK_WINE})
  endif()
endif()
find_program(OVK_WINESERVER NAMES wineserver wineserver64 PATHS /usr/lib/wine /usr/lib64/wine
             DOC "Wine's server")
if(NOT OVK_WINE OR NOT OVK_WINESERVER)
  message(FATAL_ERROR "Wine is needed to run the Windows tests (install wine and wine64)")
endif()

# Tests that need a program path longer than Wine's CreateProcessW accepts
# start it through Wine's loader, as a Unix program.
list(APPEND ovk_wine_env OVK_WINE_LOADER=${OVK_WINE})
set(CMAKE_CROSSCOMPILING_EMULATOR env ${ovk_wine_env} ${OVK_WINE})

set(ovk_wine_session ${PROJECT_SOURCE_DIR}/cmake/WineSession.sh)
add_test(NAME ovk_wine_start COMMAND sh ${ovk_wine_session} start)
add_test(NAME ovk_wine_stop COMMAND sh ${ovk_wine_session} stop)
set_tests_properties(ovk_wine_start ovk_wine_stop PROPERTIES
  ENVIRONMENT "${ovk_wine_env};OVK_WINE=${OVK_WINE};OVK_WINESERVER=${OVK_WINESERVER}"
  TIMEOUT 300)
set_tests_properties(ovk_wine_start PROPERTIES FIXTURES_SETUP ovk_wine)
set_tests_properties(ovk_wine_stop PROPERTIES FIXTURES_CLEANUP ovk_wine)
set(OVK_TEST_FIXTURE ovk_wine)
