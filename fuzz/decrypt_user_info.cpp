// decryptUserInfo on arbitrary text: user information uses the master IV as key and the master
// key as IV.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::set_master();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_decrypting_call(data, size, fuzz::kMasterIV, fuzz::kMasterKey, decryptUserInfo,
                              encryptUserInfo);
  return 0;
}
