// Preloaded into kzr serve, writes a line for each session the program makes and releases
// ("makekey <rid>", "release <rid>") to the file KZR_SESSION_LOG names, so a test can see that
// every connection's session is released.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void note(const char* what, const unsigned char* rid) {
  const char* path = getenv("KZR_SESSION_LOG");
  if (path == NULL || rid == NULL) return;
  char line[32];
  const int n = snprintf(line, sizeof line, "%s %02x%02x%02x\n", what, rid[0], rid[1], rid[2]);
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, line, (size_t)n) != n) abort();
  close(fd);
}

unsigned char auth_makekey(const unsigned char* rid, const unsigned char* stamp) {
  unsigned char (*next)(const unsigned char*, const unsigned char*) = NULL;
  *(void**)&next = dlsym(RTLD_NEXT, "auth_makekey");
  note("makekey", rid);
  return next(rid, stamp);
}

void releaseKey(const unsigned char* rid) {
  void (*next)(const unsigned char*) = NULL;
  *(void**)&next = dlsym(RTLD_NEXT, "releaseKey");
  note("release", rid);
  next(rid);
}
