// The responder's first step on arbitrary text. The decoded length alone decides the result;
// message 2 is checked against OpenSSL; a failure writes nothing and leaves the session as it was.
#include "fuzz_support.h"

using fuzz::kRid;

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::set_master();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::prepare_session(fuzz::Stage::kKeyDerived);
  const auto before = fuzz::SessionState::of(kRid);
  fuzz::GuardedBuffer out(45);
  int n = -1;
  const unsigned char rc =
      auth_step2(kRid, fuzz::kStep2Time, data, static_cast<int>(size), out.data(), &n);

  const fuzz::Decoded text = fuzz::reference_decode(data, size);
  const std::size_t d = text.bytes.size();
  if (!text.valid || d == 0 || d > 31) {
    FUZZ_CHECK(rc == AUTH_ERR_DECODE);
  } else if (d < 16) {
    FUZZ_CHECK(rc == AUTH_ERR_DECRYPT);
  } else {
    FUZZ_CHECK(rc == AUTH_OK);
  }
  if (rc != AUTH_OK) {
    FUZZ_CHECK(n == 0);
    FUZZ_CHECK(out.untouched_from(0));
    FUZZ_CHECK(fuzz::SessionState::of(kRid) == before);
    return 0;
  }

  FUZZ_CHECK(n == 44);
  FUZZ_CHECK(out.data()[44] == 0);
  FUZZ_CHECK(out.untouched_from(45));
  const Session& s = *getSession(kRid);
  // RndA is the first decoded block under the per-peer key; bytes behind it are ignored.
  const fuzz::Bytes first(text.bytes.begin(), text.bytes.begin() + 16);
  const fuzz::Bytes rnd_a = fuzz::cbc128_decrypt(s.pAuthKey, fuzz::kMasterIV, first);
  FUZZ_CHECK(std::memcmp(s.pRndA_Host, rnd_a.data(), 16) == 0);
  // Message 2 is canonical Base64 of the encryption of RndB followed by the shifted RndA.
  const fuzz::Decoded m2 = fuzz::reference_decode(out.data(), 44);
  FUZZ_CHECK(m2.valid && m2.bytes.size() == 32);
  FUZZ_CHECK(fuzz::reference_encode(m2.bytes.data(), 32) ==
             std::string(reinterpret_cast<const char*>(out.data()), 44));
  const fuzz::Bytes plain = fuzz::cbc128_decrypt(s.pAuthKey, fuzz::kMasterIV, m2.bytes);
  FUZZ_CHECK(std::memcmp(plain.data(), s.pRndB_Host, 16) == 0);
  const auto proof = fuzz::shifted_left(rnd_a.data());
  FUZZ_CHECK(std::memcmp(plain.data() + 16, proof.data(), 16) == 0);
  // Only the responder's challenges changed.
  fuzz::SessionState after = fuzz::SessionState::of(kRid);
  std::memcpy(after.record.pRndA_Host, before.record.pRndA_Host, 16);
  std::memcpy(after.record.pRndB_Host, before.record.pRndB_Host, 16);
  FUZZ_CHECK(after == before);
  return 0;
}
