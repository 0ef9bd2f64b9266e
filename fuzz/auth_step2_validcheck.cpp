// The initiator's check of message 2 on arbitrary text, with the session waiting for message 2.
// The result follows from the decoded length and an OpenSSL decryption of the text; only
// success changes the session, and then only RndB and the checked-message flag.
#include "fuzz_support.h"

using fuzz::kRid;

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::set_master();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::prepare_session(fuzz::Stage::kMessage2Sent);
  const auto before = fuzz::SessionState::of(kRid);
  const unsigned char rc = auth_step2_validcheck(kRid, data, static_cast<int>(size));

  const fuzz::Decoded text = fuzz::reference_decode(data, size);
  const std::size_t d = text.bytes.size();
  fuzz::Bytes plain(32, 0);
  if (!text.valid || d == 0 || d > 47) {
    FUZZ_CHECK(rc == AUTH_ERR_DECODE);
  } else if (d % 16 != 0) {
    FUZZ_CHECK(rc == AUTH_ERR_DECRYPT);
  } else {
    // A 16-byte text leaves the proof half of the plaintext zero, and zero is compared.
    const fuzz::Bytes dec =
        fuzz::cbc128_decrypt(before.record.pAuthKey, fuzz::kMasterIV, text.bytes);
    std::copy(dec.begin(), dec.end(), plain.begin());
    const auto proof = fuzz::shifted_left(before.record.pRndA);
    const bool match = std::memcmp(plain.data() + 16, proof.data(), 16) == 0;
    FUZZ_CHECK(rc == (match ? AUTH_OK : AUTH_ERR_MISMATCH));
  }
  if (rc != AUTH_OK) {
    FUZZ_CHECK(fuzz::SessionState::of(kRid) == before);
    return 0;
  }
  fuzz::SessionState expected = before;
  std::memcpy(expected.record.pRndB, plain.data(), 16);
  expected.flags.responder_verified = true;
  FUZZ_CHECK(fuzz::SessionState::of(kRid) == expected);
  return 0;
}
