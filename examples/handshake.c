/* Example host: a full handshake between two parties, then certificate data from one to the
 * other. The initiator is this process, the responder a child process; two pipes join them.
 * Both hold the same master key and IV and derive from the same RID and timestamp. Each role
 * lives in its own process: a party never plays both roles under one per-peer key. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kzr.h"

static const unsigned char kRid[3] = {0x00, 0x00, 0x2a};
static const unsigned char kStamp[7] = {0x20, 0x26, 0x12, 0x22, 0x17, 0x30, 0x00};

/* Every text here has a fixed length (24, 44, 24 and 44 characters), so no framing is needed. */
static int send_text(int fd, const unsigned char *text, int len) {
  return write(fd, text, (size_t)len) == (ssize_t)len;
}

static int recv_text(int fd, unsigned char *text, int len) {
  int got = 0;
  while (got < len) {
    ssize_t n = read(fd, text + got, (size_t)(len - got));
    if (n <= 0) return 0;
    got += (int)n;
  }
  return 1;
}

static int initiator(int in, int out) {
  unsigned char msg1[25], msg2[44], msg3[25];
  unsigned char cert[32] = "certificate data, 32 bytes long";
  unsigned char text[45];
  int len1 = 0, len3 = 0, text_len = 0;

  if (auth_makekey(kRid, kStamp) != AUTH_OK) return 1;
  if (auth_step1(kRid, kStamp, msg1, &len1) != AUTH_OK) return 1;
  if (!send_text(out, msg1, len1) || !recv_text(in, msg2, 44)) return 1;
  if (auth_step2_validcheck(kRid, msg2, 44) != AUTH_OK) {
    fprintf(stderr, "initiator: the responder does not hold the same key\n");
    return 1;
  }
  if (auth_step3(kRid, msg3, &len3) != AUTH_OK || !send_text(out, msg3, len3)) return 1;
  printf("initiator: the responder proved it holds the same key\n");

  /* Whole blocks only: the library never pads. */
  if (encryptCertData(kRid, cert, 32, text, &text_len) != AUTH_OK) return 1;
  if (!send_text(out, text, text_len)) return 1;
  releaseKey(kRid);
  return 0;
}

static int responder(int in, int out) {
  unsigned char msg1[24], msg2[45], msg3[24];
  unsigned char text[44], cert[33];
  int len2 = 0, cert_len = 0;

  if (auth_makekey(kRid, kStamp) != AUTH_OK) return 1;
  if (!recv_text(in, msg1, 24)) return 1;
  if (auth_step2(kRid, kStamp, msg1, 24, msg2, &len2) != AUTH_OK) return 1;
  if (!send_text(out, msg2, len2) || !recv_text(in, msg3, 24)) return 1;
  if (auth_step3_validcheck(kRid, msg3, 24) != AUTH_OK) {
    fprintf(stderr, "responder: the initiator does not hold the same key\n");
    return 1;
  }
  if (!recv_text(in, text, 44) || decryptCertData(kRid, text, 44, cert, &cert_len) != AUTH_OK) {
    return 1;
  }
  cert[cert_len] = 0;
  printf("responder: authenticated; certificate data \"%s\"\n", (const char *)cert);
  releaseKey(kRid);
  return 0;
}

int main(void) {
  unsigned char master[32];
  int to_responder[2], to_initiator[2], status = 0, rc;
  pid_t child;

  /* Every party must hold the same master key and IV; here the fork hands them over. */
  if (getrandom(master, sizeof master, 0) != (ssize_t)sizeof master ||
      auth_set_master(master, master + 16) != AUTH_OK) {
    return 1;
  }
  memset(master, 0, sizeof master);
  if (pipe(to_responder) != 0 || pipe(to_initiator) != 0) return 1;
  fflush(stdout);
  child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(to_responder[1]);
    close(to_initiator[0]);
    rc = responder(to_responder[0], to_initiator[1]);
    fflush(stdout);
    _exit(rc);
  }
  close(to_responder[0]);
  close(to_initiator[1]);
  rc = initiator(to_initiator[0], to_responder[1]);
  close(to_responder[1]);
  close(to_initiator[0]);
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    rc = 1;
  }
  printf("%s\n", rc == 0 ? "handshake complete on both sides" : "handshake failed");
  return rc;
}
