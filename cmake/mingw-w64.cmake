# Cross-building parlox.exe for Windows x86-64 with Debian's mingw-w64 compiler (g++ 12,
# POSIX threads model, so that std::thread and std::mutex exist). The libraries come from
# scripts/setup-windows.sh, which cross-builds them into a cache and names them in
# current.cmake there.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT DEFINED ENV{PARLOX_MINGW_CACHE})
  set(ENV{PARLOX_MINGW_CACHE} /var/cache/parlox/mingw)
endif()
if(NOT EXISTS $ENV{PARLOX_MINGW_CACHE}/current.cmake)
  message(FATAL_ERROR "no cross-built libraries in $ENV{PARLOX_MINGW_CACHE}: run scripts/setup-windows.sh")
endif()
include($ENV{PARLOX_MINGW_CACHE}/current.cmake)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${PARLOX_MINGW_OPENSSL} ${PARLOX_MINGW_SODIUM} ${PARLOX_MINGW_GTEST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One executable that needs nothing beside it: the C and C++ runtimes and winpthreads linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
