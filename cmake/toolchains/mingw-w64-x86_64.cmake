# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64).
#
# The posix thread model variant of the compiler: GCC 12's win32 variant has
# no std::mutex or std::thread. Executables link the C and C++ runtimes and
# winpthread statically, so they run under Wine (or on a bare Windows) without
# any of the toolchain's DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OVK_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OVK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OVK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${OVK_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${OVK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A cross-built Qt (scripts/qtcore-mingw.sh prints its folder) is one more
# root: packages are found there and in the toolchain's own folder, never
# among the host's.
if(OVK_QT_MINGW_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${OVK_QT_MINGW_PREFIX})
  list(APPEND CMAKE_PREFIX_PATH ${OVK_QT_MINGW_PREFIX})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OVK_QT_MINGW_PREFIX)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
