# 64-bit Windows with MinGW-w64 (the posix thread model, for std::thread), run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KZR_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KZR_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KZR_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KZR_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KZR_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The compiler's runtime linked in: without libstdc++-6.dll, libgcc_s_seh-1.dll and
# libwinpthread-1.dll beside it, a program exits 53 under wine with no message.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
