/*
 * Turns the cases of two vector files into typed records for the authentication tests. A callback
 * runs per case, copies its fields into a local record and appends that record only once its
 * fixed-size fields have the right length. A bad case is reported as a non-fatal failure and
 * dropped, so the remaining cases still load.
 */
#include "handshake_vectors.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "support/vector_file.h"

namespace kzr::test {

namespace {

// The key and the case's location go into the failure text, so a 15-byte RndA reads "RndA has 15
// bytes, not 16" after the location.
bool sized(const VectorCase& c, const Bytes& b, std::size_t n, const char* key) {
  if (b.size() == n) return true;
  ADD_FAILURE() << c.where() << ": " << key << " has " << b.size() << " bytes, not " << n;
  return false;
}

bool read_inputs(const VectorCase& c, HandshakeInputs& in) {
  in.name = c.text("Name");
  in.master_key = c.bytes("MasterKey");
  in.master_iv = c.bytes("MasterIV");
  in.rid = c.bytes("RID");
  in.derive_time = c.bytes("DeriveTime");
  in.step1_time = c.bytes("Step1Time");
  in.step2_time = c.bytes("Step2Time");
  // The chain stops at the first mismatch: with a 15-byte MasterKey and a 2-byte RID, only
  // MasterKey is reported.
  return sized(c, in.master_key, 16, "MasterKey") && sized(c, in.master_iv, 16, "MasterIV") &&
         sized(c, in.rid, 3, "RID") && sized(c, in.derive_time, 7, "DeriveTime") &&
         sized(c, in.step1_time, 7, "Step1Time") && sized(c, in.step2_time, 7, "Step2Time");
}

}  // namespace

std::vector<HandshakeVector> handshake_vectors() {
  std::vector<HandshakeVector> out;
  for_each_vector("handshake.txt", [&](const VectorCase& c) {
    HandshakeVector v;
    v.where = c.where();
    const bool inputs_ok = read_inputs(c, v.in);
    v.peer_key = c.bytes("PeerKey");
    v.rnd_a = c.bytes("RndA");
    v.rnd_b = c.bytes("RndB");
    v.message1 = c.text("Message1");
    v.message2 = c.text("Message2");
    v.message3 = c.text("Message3");
    v.session_key = c.bytes("SessionKey");
    // Testing inputs_ok first keeps a case that has already failed from reporting a second size.
    // The three messages are stored without a length check.
    if (inputs_ok && sized(c, v.peer_key, 16, "PeerKey") && sized(c, v.rnd_a, 16, "RndA") &&
        sized(c, v.rnd_b, 16, "RndB") && sized(c, v.session_key, 16, "SessionKey")) {
      out.push_back(v);
    }
  });
  return out;
}

ProtectedDataVectors protected_data_vectors() {
  ProtectedDataVectors out;
  for_each_vector("protected_data.txt", [&](const VectorCase& c) {
    if (c.section() == "CertData") {
      CertDataVector v;
      v.where = c.where();
      const bool inputs_ok = read_inputs(c, v.in);
      v.session_key = c.bytes("SessionKey");
      v.data = c.bytes("Data");
      v.text = c.text("Text");
      // Data and Text may have any length here.
      if (inputs_ok && sized(c, v.session_key, 16, "SessionKey")) out.cert_data.push_back(v);
    } else if (c.section() == "UserInfo") {
      UserInfoVector v;
      v.where = c.where();
      v.master_key = c.bytes("MasterKey");
      v.master_iv = c.bytes("MasterIV");
      v.data = c.bytes("Data");
      v.text = c.text("Text");
      if (sized(c, v.master_key, 16, "MasterKey") && sized(c, v.master_iv, 16, "MasterIV")) {
        out.user_info.push_back(v);
      }
    } else {
      // Failing here keeps a misspelt section name from silently dropping its cases.
      ADD_FAILURE() << c.where() << ": unknown section";
    }
  });
  return out;
}

}  // namespace kzr::test
