# SPDX-License-Identifier: MIT
# Cross build for 64-bit Windows with Debian's mingw-w64. The posix thread model, since
# GoogleTest needs std::mutex, which the win32 model lacks.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HSFLASH_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HSFLASH_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HSFLASH_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HSFLASH_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${HSFLASH_MINGW_TRIPLE}-dlltool)
set(CMAKE_OBJDUMP ${HSFLASH_MINGW_TRIPLE}-objdump)

# Libraries and headers from the mingw tree only; programs (cmake, dlltool) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${HSFLASH_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config knows nothing of cross builds: without this it hands out the host's libftdi1.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${HSFLASH_MINGW_TRIPLE}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The compiler's runtime (libgcc, libstdc++, winpthread) linked in, so the executables and
# DLLs start on a machine that has none of mingw's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
