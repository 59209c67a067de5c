# Cross-builds for Windows with Debian's mingw-w64 toolchains (posix thread
# model: std::thread and std::mutex through winpthreads, linked statically).
#   -DCONCERT_WINDOWS_ARCH=x86_64 (default) or i686
set(CMAKE_SYSTEM_NAME Windows)
set(CONCERT_WINDOWS_ARCH "x86_64" CACHE STRING "x86_64 or i686")
set(CMAKE_SYSTEM_PROCESSOR ${CONCERT_WINDOWS_ARCH})
set(triplet ${CONCERT_WINDOWS_ARCH}-w64-mingw32)

set(CMAKE_C_COMPILER ${triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${triplet}-windres)
set(CMAKE_OBJDUMP ${triplet}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No runtime DLL beside the programs: the C and C++ runtimes and winpthreads
# go into each binary.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Tests run through Wine: the 64-bit loader for x64 programs.
if(CONCERT_WINDOWS_ARCH STREQUAL "x86_64")
    find_program(CONCERT_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
else()
    find_program(CONCERT_WINE NAMES wine)
endif()
if(CONCERT_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CONCERT_WINE})
endif()
