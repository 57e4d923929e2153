# Cross-building the Windows programs on Debian with MinGW-w64: the "posix" flavour of
# Debian's compiler, whose libstdc++ has std::thread and std::mutex (the "win32" flavour
# has neither). scripts/windows-build.sh passes this file and PICSERVER_WINDOWS_DEPS, the
# prefix where it built the libraries from Debian's source packages.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PICSERVER_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${PICSERVER_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PICSERVER_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${PICSERVER_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${PICSERVER_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${PICSERVER_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers come from the MinGW sysroot and the deps prefix only, never from
# the build machine's /usr; programs (the code generators) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${PICSERVER_MINGW_TRIPLET} ${PICSERVER_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PICSERVER_WINDOWS_DEPS)

# The programs carry the compiler's own runtime (libstdc++, libgcc, winpthread) inside,
# so that an .exe runs with nothing beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests run under Wine.
find_program(PICSERVER_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(PICSERVER_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PICSERVER_WINE})
endif()
