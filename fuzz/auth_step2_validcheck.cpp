// The initiator's check of message 2 on arbitrary text, after auth_step1 drew RndA under the run
// header of fuzz_support.h; when that draw fails, no challenge is outstanding. The result follows
// from the decoded length, the outstanding challenge and an OpenSSL decryption of the text; only
// success changes the session, and then only RndB and the two handshake flags.
#include "fuzz_support.h"

using fuzz::kRid;

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::set_master();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<fuzz::Run> run = fuzz::parse_run(data, size);
  if (!run) return 0;
  fuzz::initiator_sent_message1(*run);
  const auto before = fuzz::SessionState::of(kRid);
  FUZZ_CHECK(before.flags.challenge_outstanding == !run->draw_fails());
  const unsigned char rc = auth_step2_validcheck(kRid, run->text, run->text_len);

  const fuzz::Decoded text =
      fuzz::reference_decode(run->text, static_cast<std::size_t>(run->text_len));
  const std::size_t d = text.bytes.size();
  fuzz::Bytes plain(32, 0);
  if (!text.valid || d == 0 || d > 47) {
    FUZZ_CHECK(rc == AUTH_ERR_DECODE);
  } else if (d % 16 != 0) {
    FUZZ_CHECK(rc == AUTH_ERR_DECRYPT);
  } else {
    // Only both blocks answer the outstanding challenge; a 16-byte text never does.
    const fuzz::Bytes dec =
        fuzz::cbc128_decrypt(before.record.pAuthKey, fuzz::kMasterIV, text.bytes);
    std::copy(dec.begin(), dec.end(), plain.begin());
    const auto proof = fuzz::shifted_left(before.record.pRndA);
    const bool match = d == 32 && before.flags.challenge_outstanding &&
                       std::memcmp(plain.data() + 16, proof.data(), 16) == 0;
    FUZZ_CHECK(rc == (match ? AUTH_OK : AUTH_ERR_MISMATCH));
  }
  if (rc != AUTH_OK) {
    FUZZ_CHECK(fuzz::SessionState::of(kRid) == before);
    return 0;
  }
  fuzz::SessionState expected = before;
  std::memcpy(expected.record.pRndB, plain.data(), 16);
  expected.flags.responder_verified = true;
  expected.flags.challenge_outstanding = false;
  FUZZ_CHECK(fuzz::SessionState::of(kRid) == expected);
  return 0;
}
