# Cross compiling for 64-bit Windows with the mingw-w64 toolchain
# (Debian: g++-mingw-w64-x86-64). Use with -DCMAKE_TOOLCHAIN_FILE=.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LUMENO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LUMENO_MINGW_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${LUMENO_MINGW_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${LUMENO_MINGW_TRIPLE}-windres)

# Headers and libraries come from the target's sysroot only; programs that
# run during the build come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${LUMENO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
