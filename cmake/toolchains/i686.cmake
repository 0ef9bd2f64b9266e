# 32-bit x86 Linux with Debian's cross compiler. An x86-64 host runs the programs itself (the
# loader and runtime from libc6-i386 and lib32stdc++6), so there is no emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KZR_TRIPLET i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
