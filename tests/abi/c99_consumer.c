/* A C99 host: includes every public header and drives one call of each unit through libkzr.so. */
#include <stdio.h>
#include <string.h>

#include "kzr.h"

/* Drives the library from plain C in one fixed sequence and turns the results into the exit
   status. Each check yields 0 or 1 and prints its text on failure, so main can sum them and still
   run the later calls after a failed one. The authentication calls share the master settings, so
   their order matters. */
static int check(int ok, const char *what) {
  if (!ok) fprintf(stderr, "c99 consumer: %s\n", what);
  return ok ? 0 : 1;
}

int main(void) {
  /* FIPS-197 appendix C.1 */
  static const unsigned char key[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                        0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  static const unsigned char pt[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                       0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  static const unsigned char ct[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                       0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  static const unsigned char rid[3] = {0x01, 0x02, 0x03};
  static const unsigned char stamp[7] = {0x20, 0x26, 0x12, 0x22, 0x17, 0x30, 0x00};
  unsigned char out[16];
  unsigned char text[25];
  /* Starts at a value no message length can have, so the check for 24 passes only if auth_step1
     wrote it. */
  int text_len = -1;
  AesCtx ctx;
  int failures = 0;

  failures += check(sizeof(AesCtx) == 500, "sizeof(AesCtx) is not 500");
  failures += check(AesCtxIni(&ctx, NULL, key, 16, 0) == 0, "AesCtxIni failed");
  failures += check(AesEncrypt(&ctx, pt, out, 16) == 16, "AesEncrypt failed");
  failures += check(memcmp(out, ct, 16) == 0, "wrong ciphertext");
  failures += check(strcmp(vec, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") == 0,
                    "wrong alphabet");
  /* Must stay ahead of auth_set_master, because the expected error depends on no master being set
     yet. */
  failures += check(auth_makekey(rid, stamp) == AUTH_ERR_ENCRYPT, "derivation without master");
  failures += check(auth_set_master(key, pt) == AUTH_OK, "auth_set_master failed");
  failures += check(KZR_auth_makekey(rid, stamp) == AUTH_OK, "KZR_auth_makekey failed");
  /* 24 is the Base64 length of 16 bytes: six groups of four characters. */
  failures += check(auth_step1(rid, stamp, text, &text_len) == AUTH_OK && text_len == 24,
                    "auth_step1 failed");
  prng_set_timestamp(stamp);
  (void)prng_get_octet();
  releaseKey(rid);
  return failures == 0 ? 0 : 1;
}
