# Cross build for Windows x86-64 with Debian's MinGW-w64, POSIX-threads
# variant: its libstdc++ has std::thread, std::mutex and
# std::condition_variable (the Win32 variant of GCC 12 lacks them), which the
# stand-in and the tools use beside the Windows primitives of the platform
# files. The runtime (libgcc, libstdc++, winpthread) is linked statically, so
# sorv.dll, mesk.dll and the programs need no MinGW DLLs beside them.
# Tests and tools run through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SORV_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SORV_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SORV_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${SORV_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${SORV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

find_program(SORV_WINE NAMES wine64 wine)
if(SORV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SORV_WINE})
endif()
