// The handshake and protected-data vectors of tests/vectors, read into plain records.
#ifndef KZR_TESTS_AUTH_HANDSHAKE_VECTORS_H
#define KZR_TESTS_AUTH_HANDSHAKE_VECTORS_H

#include <string>
#include <vector>

#include "support/hex.h"

namespace kzr::test {

// What the two parties of one handshake are given. The challenges, and so every message and the
// session key, follow from them only in the timestamp mode (AUTH_CHALLENGE_TIMESTAMP).
struct HandshakeInputs {
  std::string name;
  Bytes master_key;   // 16
  Bytes master_iv;    // 16
  Bytes rid;          // 3
  Bytes derive_time;  // 7, for auth_makekey on both sides
  Bytes step1_time;   // 7, RndA
  Bytes step2_time;   // 7, RndB
};

struct HandshakeVector {
  std::string where;
  HandshakeInputs in;
  Bytes peer_key;
  Bytes rnd_a;
  Bytes rnd_b;
  std::string message1;
  std::string message2;
  std::string message3;
  Bytes session_key;
};

struct CertDataVector {
  std::string where;
  HandshakeInputs in;
  Bytes session_key;
  Bytes data;
  std::string text;
};

struct UserInfoVector {
  std::string where;
  Bytes master_key;
  Bytes master_iv;
  Bytes data;
  std::string text;
};

struct ProtectedDataVectors {
  std::vector<CertDataVector> cert_data;  // [CertData]
  std::vector<UserInfoVector> user_info;  // [UserInfo]
};

// Each fails the current test for a missing file or a field of the wrong size, and leaves such
// a case out.
std::vector<HandshakeVector> handshake_vectors();  // handshake.txt
ProtectedDataVectors protected_data_vectors();     // protected_data.txt

}  // namespace kzr::test

#endif
