// The peer played by hand, for tests, fuzz targets and benchmarks: the program's own. It shares
// the library's block cipher (AesCtxIni, AesEncrypt, AesDecrypt, as the library's CBC helper
// does), but not the handshake steps it checks nor the library's Base64 codec.
#ifndef KZR_TESTS_SUPPORT_HAND_PEER_H
#define KZR_TESTS_SUPPORT_HAND_PEER_H

#include "tools/kzr/hand_peer.h"

namespace kzr::test {
using cli::HandPeer;
}  // namespace kzr::test

#endif
