# This machine's processor with musl instead of glibc: Debian's musl-dev
# and musl-tools (musl-gcc, a wrapper that puts musl's headers, start
# files and libc in place of glibc's). musl has no C++ runtime of its own:
# the C++ sources that need none (the library, libhrxhost, libhrxdecode)
# are compiled by g++ with the same musl setup, taking from libstdc++
# only headers that are compiler built-ins (<atomic>); those headers ask
# the C library its glibc version, which musl has none of. Programs that
# need libstdc++ are not built (the preset musl sets HRX_CXX_RUNTIME OFF).
set(HRX_MUSL_SPECS /usr/lib/x86_64-linux-musl/musl-gcc.specs)
set(CMAKE_C_COMPILER musl-gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_CXX_FLAGS_INIT
  "-specs=${HRX_MUSL_SPECS} -isystem /usr/include/c++/12 -isystem /usr/include/x86_64-linux-gnu/c++/12 \"-D__GLIBC_PREREQ(major,minor)=0\"")
# The C library that the freestanding test holds the library's undefined
# names against (musl versions none of its symbols).
set(HRX_LIBC /usr/lib/x86_64-linux-musl/libc.so)

