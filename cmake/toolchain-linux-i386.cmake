# 32-bit x86 Linux with the host's GCC (Debian's g++-multilib): the C
# interface's record, the golden bytes and pixels and the host program of
# the Windows DLL checked on a 32-bit target where no Windows is at hand.
# The programs run under qemu-i386, so the build also works on machines whose
# kernel does not execute i386 programs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# SSE2 for the vector code and SSE arithmetic for doubles, as in the Windows
# DLL: the x87 unit's extended precision would round differently from the
# 64-bit builds.
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT -m32)
endforeach()

# The test programs run through the emulator (ctest, and the listing of the
# GoogleTest cases after each build).
find_program(KORVAX_QEMU_I386 qemu-i386 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVAX_QEMU_I386})
