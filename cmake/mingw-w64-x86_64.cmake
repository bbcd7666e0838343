# Cross-build for 64-bit Windows with the MinGW-w64 toolchain (the "posix"
# thread model, for std::thread and friends), producing console programs that
# need no runtime DLLs beside them.
#
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DFW_HOST_TOOLS_DIR=<a Linux build folder holding fw_generate and fw_pack>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(FW_MINGW_PREFIX x86_64-w64-mingw32)
find_program(CMAKE_CXX_COMPILER NAMES ${FW_MINGW_PREFIX}-g++-posix ${FW_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${FW_MINGW_PREFIX}-gcc-posix ${FW_MINGW_PREFIX}-gcc)
find_program(CMAKE_RC_COMPILER NAMES ${FW_MINGW_PREFIX}-windres)
set(CMAKE_ASM_COMPILER ${CMAKE_CXX_COMPILER})

set(CMAKE_FIND_ROOT_PATH /usr/${FW_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes and winpthread linked in: the .exe runs alone.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
