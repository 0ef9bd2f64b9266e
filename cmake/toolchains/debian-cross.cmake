# Shared by the Linux cross toolchains: Debian's <triplet>-gcc and the target's multi-arch
# libraries (libssl-dev:<arch>) under /usr/lib/<triplet>, headers under /usr/include.
set(CMAKE_C_COMPILER ${KZR_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KZR_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KZR_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${KZR_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config (FindOpenSSL asks it first) must describe the target's libraries, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KZR_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
