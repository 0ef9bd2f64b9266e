// The peer played by hand, for tests, fuzz targets and benchmarks: the program's own, built on
// the exported cipher calls and a Base64 codec of its own, so it shares no code with the steps it
// checks.
#ifndef KZR_TESTS_SUPPORT_HAND_PEER_H
#define KZR_TESTS_SUPPORT_HAND_PEER_H

#include "tools/kzr/hand_peer.h"

namespace kzr::test {
using cli::HandPeer;
}  // namespace kzr::test

#endif
