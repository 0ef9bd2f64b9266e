// The few POSIX calls kzr uses that Windows lacks, under their POSIX names, so the code that
// calls them is the same on both.
#ifndef KZR_TOOLS_KZR_COMPAT_H
#define KZR_TOOLS_KZR_COMPAT_H

#include <string.h>
#include <time.h>

#ifdef _WIN32
#include <fcntl.h>

#include <cstddef>

// Handles that no child process inherits.
#define O_CLOEXEC _O_NOINHERIT

// What SecureZeroMemory does, without <windows.h> in every file: volatile stores, which the
// optimiser must keep.
inline void explicit_bzero(void* p, std::size_t n) {
  volatile unsigned char* q = static_cast<volatile unsigned char*>(p);
  while (n-- != 0) *q++ = 0;
}

inline time_t timegm(struct tm* utc) { return _mkgmtime(utc); }
#endif

#endif
