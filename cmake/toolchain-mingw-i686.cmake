# Cross-build for 32-bit Windows hosts with Debian's i686-w64-mingw32 GCC.
# The win32 thread model is used: the codec starts no threads, and this
# variant links its runtime statically without libwinpthread-1.dll.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(KORVAX_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVAX_MINGW_TRIPLE}-gcc-win32)
set(CMAKE_CXX_COMPILER ${KORVAX_MINGW_TRIPLE}-g++-win32)
set(CMAKE_RC_COMPILER ${KORVAX_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KORVAX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# SSE2 for the vector code, and SSE arithmetic for doubles: the x87 unit's
# extended precision could round the rate allocation's slopes differently
# from the 64-bit builds, and the DLL must write the same bytes.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
