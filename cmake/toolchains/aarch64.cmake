# 64-bit ARM Linux with Debian's cross compiler, run under qemu-user. Not with -L
# /usr/aarch64-linux-gnu: under qemu 7.2 a program of that prefix hangs as soon as it forks or
# starts a thread. The target's multi-arch runtime (libc6:arm64, libstdc++6:arm64, from
# scripts/deps) runs it instead, found where a native arm64 system has it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KZR_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
