# Cross-building for 64-bit Windows with Debian's mingw-w64 (posix thread
# model: the win32 one has no std::thread or std::mutex). ctest runs the
# test programs through Wine. The libraries Windows lacks come from the cache
# that scripts/win-deps.sh fills (TALVIK_WIN_DEPS, by default
# ~/.cache/talvik/win-deps as there).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT TALVIK_WIN_DEPS)
  if(DEFINED ENV{TALVIK_WIN_DEPS})
    set(TALVIK_WIN_DEPS $ENV{TALVIK_WIN_DEPS})
  else()
    set(TALVIK_WIN_DEPS $ENV{HOME}/.cache/talvik/win-deps)
  endif()
endif()
set(TALVIK_WIN_DEPS ${TALVIK_WIN_DEPS} CACHE PATH "Cross-built libraries for Windows")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TALVIK_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${TALVIK_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A static program needs no MinGW runtime DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(TALVIK_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TALVIK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TALVIK_WINE})
endif()
