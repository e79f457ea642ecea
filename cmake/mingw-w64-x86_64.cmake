# Cross-build for 64-bit Windows with Debian's mingw-w64. The -posix
# compilers: their C++ runtime has std::mutex and std::call_once (the -win32
# ones lack them). Test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VZ_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VZ_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VZ_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VZ_MINGW_PREFIX}-windres)
set(CMAKE_AR ${VZ_MINGW_PREFIX}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VZ_MINGW_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${VZ_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(VZ_WINE NAMES wine wine64)
if(VZ_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VZ_WINE})
endif()
