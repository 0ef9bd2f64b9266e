// The responder's check of message 3 on arbitrary text, after auth_step2 answered the peer's
// message 1 under the run header of fuzz_support.h. The result follows from the decoded length
// and an OpenSSL decryption of the text; only success changes the session: the session key
// composed from both challenges, and its flag.
#include "fuzz_support.h"

using fuzz::kRid;

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::set_master();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<fuzz::Run> run = fuzz::parse_run(data, size);
  if (!run) return 0;
  fuzz::responder_sent_message2(*run);
  const auto before = fuzz::SessionState::of(kRid);
  const unsigned char rc = auth_step3_validcheck(kRid, run->text, run->text_len);

  const fuzz::Decoded text =
      fuzz::reference_decode(run->text, static_cast<std::size_t>(run->text_len));
  const std::size_t d = text.bytes.size();
  if (!text.valid || d == 0 || d > 31) {
    FUZZ_CHECK(rc == AUTH_ERR_DECODE);
  } else if (d % 16 != 0) {
    FUZZ_CHECK(rc == AUTH_ERR_DECRYPT);
  } else {
    const fuzz::Bytes plain =
        fuzz::cbc128_decrypt(before.record.pAuthKey, fuzz::kMasterIV, text.bytes);
    const auto proof = fuzz::shifted_left(before.record.pRndB_Host);
    const bool match = std::memcmp(plain.data(), proof.data(), 16) == 0;
    FUZZ_CHECK(rc == (match ? AUTH_OK : AUTH_ERR_MISMATCH));
  }
  if (rc != AUTH_OK) {
    FUZZ_CHECK(fuzz::SessionState::of(kRid) == before);
    return 0;
  }
  // Four-byte pieces, alternately from RndA and RndB.
  fuzz::SessionState expected = before;
  for (std::size_t i = 0; i < 16; ++i) {
    const bool from_a = (i / 4) % 2 == 0;
    expected.record.pAuthSessonKey[i] =
        from_a ? before.record.pRndA_Host[i] : before.record.pRndB_Host[i];
  }
  expected.flags.session_key = true;
  FUZZ_CHECK(fuzz::SessionState::of(kRid) == expected);
  return 0;
}
