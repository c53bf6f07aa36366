# Cross-compiles the 32-bit Windows program with Debian's mingw-w64 (package
# g++-mingw-w64-i686-posix). The "-posix" compilers use the POSIX thread model, which
# std::thread, std::mutex and std::condition_variable need. The C and C++ runtimes are linked
# statically so the .exe needs no DLL besides the system's own.
#
#   cmake --preset windows            (uses this file)
#   cmake -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake
#
# The Windows SDK installs this file as lib/cmake/Velmora/toolchain-mingw-i686.cmake; a program
# configured with it finds the package through CMAKE_PREFIX_PATH=<sdk> or
# Velmora_DIR=<sdk>/lib/cmake/Velmora.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(_triple i686-w64-mingw32)
set(CMAKE_C_COMPILER   ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER  ${_triple}-windres)

# Libraries, headers and packages only from the cross toolchain's root and from the folders a
# project names in CMAKE_PREFIX_PATH: a search path that lies under one of the roots is taken
# as it is, so each such folder is a root of its own.
set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
