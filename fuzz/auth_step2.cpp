// The responder's first step on arbitrary text, in either challenge mode and with a failing
// operating-system source too (the run header of fuzz_support.h). The decoded length and the
// source decide the result; message 2 is checked against OpenSSL and RndB against the RC4 draw;
// a failure writes nothing and leaves the session and the generator as they were.
#include "fuzz_support.h"

using fuzz::kRid;

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::set_master();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<fuzz::Run> run = fuzz::parse_run(data, size);
  if (!run) return 0;
  fuzz::fresh_session();
  const auto before = fuzz::SessionState::of(kRid);
  const auto generator_before = fuzz::GeneratorState::now();
  fuzz::GuardedBuffer out(45);
  int n = -1;
  unsigned char rc = 0;
  {
    const fuzz::RunScope scope(*run);
    rc = auth_step2(kRid, fuzz::kStep2Time, run->text, run->text_len, out.data(), &n);
  }

  const fuzz::Decoded text =
      fuzz::reference_decode(run->text, static_cast<std::size_t>(run->text_len));
  const std::size_t d = text.bytes.size();
  if (!text.valid || d == 0 || d > 31) {
    FUZZ_CHECK(rc == AUTH_ERR_DECODE);
  } else if (d < 16) {
    FUZZ_CHECK(rc == AUTH_ERR_DECRYPT);
  } else if (run->draw_fails()) {
    FUZZ_CHECK(rc == AUTH_ERR_ENCRYPT);
  } else {
    FUZZ_CHECK(rc == AUTH_OK);
  }
  if (rc != AUTH_OK) {
    FUZZ_CHECK(n == 0);
    FUZZ_CHECK(out.untouched_from(0));
    FUZZ_CHECK(fuzz::SessionState::of(kRid) == before);
    FUZZ_CHECK(fuzz::GeneratorState::now() == generator_before);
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
  // RndB is the draw from the step's timestamp, masked with the source's bytes in the default mode.
  const fuzz::Block rnd_b = run->challenge(fuzz::kStep2Time);
  FUZZ_CHECK(std::memcmp(s.pRndB_Host, rnd_b.data(), 16) == 0);
  FUZZ_CHECK(std::memcmp(prng_timestamp, fuzz::kStep2Time, 7) == 0);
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
