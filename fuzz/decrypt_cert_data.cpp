// decryptCertData on arbitrary text, for a peer that completed a handshake and for one that never
// did; the session is never changed by it.
#include "fuzz_support.h"

namespace {

constexpr std::uint8_t kNoHandshakeRid[3] = {0x00, 0x2a, 0x7f};

auto decrypt_for(const std::uint8_t* rid) {
  return [rid](const std::uint8_t* src, int n, std::uint8_t* dst, int* n_dst) {
    return decryptCertData(rid, src, n, dst, n_dst);
  };
}

auto encrypt_for(const std::uint8_t* rid) {
  return [rid](const std::uint8_t* src, int n, std::uint8_t* dst, int* n_dst) {
    return encryptCertData(rid, src, n, dst, n_dst);
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::set_master();
  fuzz::complete_handshake();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto before = fuzz::SessionState::of(fuzz::kRid);
  fuzz::check_decrypting_call(data, size, before.record.pAuthSessonKey, fuzz::kMasterIV,
                              decrypt_for(fuzz::kRid), encrypt_for(fuzz::kRid));
  FUZZ_CHECK(fuzz::SessionState::of(fuzz::kRid) == before);

  fuzz::check_decrypting_call(data, size, nullptr, nullptr, decrypt_for(kNoHandshakeRid),
                              encrypt_for(kNoHandshakeRid));
  releaseKey(kNoHandshakeRid);
  return 0;
}
