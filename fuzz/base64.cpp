// The Base64 codec through its internal entry points, on its scalar code and on each wide kernel
// the processor has. The input is read twice: as text to decode, compared with an RFC 4648
// decoder written here, and as bytes to encode and decode back.
#include "fuzz_support.h"

namespace {

constexpr int kUnset = -7;

// Room the caller owes the decoder for len characters: the longest decoding plus its zero byte.
std::size_t decode_room(std::size_t len) {
  return 3 * (len / 4) + (len % 4 > 1 ? len % 4 - 1 : 0) + 1;
}

void check_decode(const std::uint8_t* text, std::size_t size) {
  const fuzz::Decoded expected = fuzz::reference_decode(text, size);
  const std::size_t d = expected.bytes.size();
  fuzz::GuardedBuffer out(decode_room(size));
  int n = kUnset;
  const int ok =
      decodeBASE64(reinterpret_cast<const char*>(text), static_cast<int>(size), out.data(), &n);
  FUZZ_CHECK(std::equal(expected.bytes.begin(), expected.bytes.end(), out.data()));
  if (expected.valid) {
    FUZZ_CHECK(ok == 1);
    FUZZ_CHECK(n == static_cast<int>(d));
    FUZZ_CHECK(out.data()[d] == 0);
    FUZZ_CHECK(out.untouched_from(d + 1));
  } else {
    // The complete groups before the bad character are out, nothing else.
    FUZZ_CHECK(ok == 0);
    FUZZ_CHECK(n == kUnset);
    FUZZ_CHECK(out.untouched_from(d));
  }

  fuzz::GuardedBuffer via_b64(decode_room(size));
  const int got = b64(0, text, via_b64.data(), static_cast<int>(size));
  FUZZ_CHECK(got == (expected.valid ? static_cast<int>(d) : 0));
  if (size == 0) {
    FUZZ_CHECK(via_b64.untouched_from(0));
  }
}

void check_round_trip(const std::uint8_t* data, std::size_t size) {
  const std::string expected = fuzz::reference_encode(data, size);
  fuzz::GuardedBuffer text(expected.size() + 1);
  const int t = b64(1, data, text.data(), static_cast<int>(size));
  if (size == 0) {
    FUZZ_CHECK(t == 0);
    FUZZ_CHECK(text.untouched_from(0));
    return;
  }
  FUZZ_CHECK(t == static_cast<int>(expected.size()));
  FUZZ_CHECK(std::memcmp(text.data(), expected.data(), expected.size()) == 0);
  FUZZ_CHECK(text.data()[t] == 0);
  FUZZ_CHECK(text.untouched_from(expected.size() + 1));

  fuzz::GuardedBuffer back(size + 1);
  FUZZ_CHECK(b64(0, text.data(), back.data(), t) == static_cast<int>(size));
  FUZZ_CHECK(std::memcmp(back.data(), data, size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using auth::Base64Kernel;
  for (const Base64Kernel kernel : {Base64Kernel::kScalar, Base64Kernel::kNeon,
                                    Base64Kernel::kSsse3, Base64Kernel::kAvx2}) {
    if (!auth::set_base64_kernel(kernel)) continue;
    check_decode(data, size);
    check_round_trip(data, size);
  }
  auth::set_base64_kernel(auth::best_base64_kernel());
  return 0;
}
