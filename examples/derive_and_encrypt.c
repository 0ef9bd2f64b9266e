/* Example host: sets fresh master settings, derives a per-peer key and runs an AES-CBC round
 * trip through libkzr's public C interface. The same source builds on Windows against the DLL
 * (link libkzr.dll.a, or an import library made from kzr.def, and bcrypt). */
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
/* after windows.h, whose types it uses */
#include <bcrypt.h>
#endif

#include "kzr.h"

static int random_bytes(unsigned char *buf, size_t n) {
#if defined(_WIN32)
  return BCryptGenRandom(NULL, buf, (ULONG)n, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
#else
  FILE *f = fopen("/dev/urandom", "rb");
  size_t got = 0;
  if (f != NULL) {
    got = fread(buf, 1, n, f);
    fclose(f);
  }
  return got == n;
#endif
}

int main(void) {
  unsigned char master_key[16], master_iv[16];
  const unsigned char rid[3] = {0x00, 0x00, 0x2a};
  const unsigned char stamp[7] = {0x20, 0x26, 0x12, 0x22, 0x17, 0x30, 0x00};
  unsigned char key[16], iv[16];
  unsigned char msg[32] = "thirty-two bytes of sample text";
  unsigned char enc[32], dec[32];
  AesCtx ctx;

  if (!random_bytes(master_key, 16) || !random_bytes(master_iv, 16) || !random_bytes(key, 16) ||
      !random_bytes(iv, 16)) {
    fprintf(stderr, "no random bytes from the system\n");
    return 1;
  }
  if (auth_set_master(master_key, master_iv) != AUTH_OK || auth_makekey(rid, stamp) != AUTH_OK) {
    fprintf(stderr, "key derivation failed\n");
    return 1;
  }
  printf("per-peer key derived for RID 00002a\n");
  releaseKey(rid);

  if (AesCtxIni(&ctx, iv, key, 16, 1) != 0 || AesEncrypt(&ctx, msg, enc, 32) != 32 ||
      AesCtxIni(&ctx, iv, key, 16, 1) != 0 || AesDecrypt(&ctx, enc, dec, 32) != 32 ||
      memcmp(msg, dec, 32) != 0) {
    fprintf(stderr, "AES-128-CBC round trip failed\n");
    return 1;
  }
  printf("AES-128-CBC round trip: \"%s\"\n", (const char *)dec);
  return 0;
}
