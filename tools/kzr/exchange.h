// The line protocol between two kzr processes: the handshake in either role, then protected lines.
//
//   initiator -> responder   T <14 hex digits>    derivation timestamp (7 bytes) for both sides
//   initiator -> responder   M1 <24 characters>   message 1
//   responder -> initiator   M2 <44 characters>   message 2
//   initiator -> responder   M3 <24 characters>   message 3
//   responder -> initiator   OK                   message 3 verified, both hold the session key
//   then each side in turn, initiator first:
//                            D <Base64>           certificate data under the session key
//                            U <Base64>           user information under the master settings
//                            END                  no more lines from this side
#ifndef KZR_TOOLS_KZR_EXCHANGE_H
#define KZR_TOOLS_KZR_EXCHANGE_H

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channel.h"
#include "cli.h"

namespace cli {

struct Link {
  LineChannel& channel;
  std::span<const std::uint8_t> rid;              // 3 bytes
  std::function<void(const std::string&)> trace;  // optional: one line per step and message
  int timeout_s = 0;                              // for messages only

  void note(const std::string& text) const {
    if (trace) trace(text);
  }
};

// Each returns an exit code and has printed the problem when it is not kExitOk.
int run_initiator(const Link& link, std::span<const std::uint8_t> timestamp);
int run_responder(const Link& link);

// Sends one line to the peer; a closed or stalled peer is an error.
int send_line(const Link& link, std::string_view line);
// Reads one line from the peer; a closed, cut-off, silent or overlong peer is an error.
int read_peer_line(const Link& link, std::string_view what, std::string& line);
// Reads one line that must start with "<tag> " (or be exactly tag when the payload is empty).
int expect_line(const Link& link, std::string_view tag, std::string_view what,
                std::string& payload);

struct Item {
  char kind;  // 'D' certificate data, 'U' user information
  Bytes data;
};
// The largest item the program sends: its text then stays below LineChannel::kMaxLine.
inline constexpr std::size_t kMaxItem = 16384;

// Protects data (padded with PKCS #7) as certificate data for the link's peer or as user
// information, or reads such a text back; the failure has been printed when nothing returns.
std::optional<std::string> protect_item(const Link& link, const Item& item);
std::optional<Bytes> unprotect_item(const Link& link, char kind, std::string_view text);

// Sends the items and then END.
int send_items(const Link& link, const std::vector<Item>& items);
// Reads items until END, handing each to sink, which returns an exit code.
int receive_items(const Link& link, const std::function<int(const Item&)>& sink);

}  // namespace cli

#endif
