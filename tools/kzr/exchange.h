// The line protocol between two kzr processes: the handshake in either role, then protected lines.
//
//   initiator -> responder   T <14 hex digits>    derivation timestamp (7 bytes) for both sides
//   initiator -> responder   M1 <24 characters>   message 1
//   responder -> initiator   M2 <44 characters>   message 2
//   initiator -> responder   M3 <24 characters>   message 3
//   responder -> initiator   OK                   message 3 verified, both hold the session key
//   then each side in turn, initiator first, the other side answering with ACK:
//                            D <seq> <Base64> <tag>   certificate data under the session key
//                            U <seq> <Base64> <tag>   user information under the master settings
//                            END <seq> <tag>          no more lines; seq counts the lines before it
//                            ACK <count> <tag>        from the receiver: END verified, all kept
//
// Over TCP (kzr serve, kzr connect) the initiator first names its peer, and the server may refuse
// the connection with one line instead of its next one, then closes:
//   initiator -> responder   RID <6 lower-case hex digits>
//   responder -> initiator   ERR <reason>         nothing of the run is kept, e.g.
//                            "ERR another connection is serving RID 00000d"
//
// seq is decimal from 0 (no leading zeros) and one more on every line of a direction; tag is
// 32 lowercase hex digits: AES-CMAC under the sender's line key of
//   "kzr line" 0x00 || sender ('I' or 'R') || type ('D', 'U', 'E' for END, 'A' for ACK)
//   || seq (or count) as 8 bytes big-endian || the Base64 text (D and U only).
// Each side's line key is the SP 800-108 counter-mode KDF with CMAC under the session key, label
// "kzr line mac initiator" or "kzr line mac responder", context RID || derivation timestamp.
// The plaintext of a D or U line is 16 random bytes, the line, then PKCS #7 padding.
#ifndef KZR_TOOLS_KZR_EXCHANGE_H
#define KZR_TOOLS_KZR_EXCHANGE_H

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channel.h"
#include "cli.h"
#include "mac.h"

namespace cli {

struct Link {
  LineChannel& channel;
  std::span<const std::uint8_t> rid;              // 3 bytes
  std::span<const std::uint8_t> master_iv;        // 16 bytes, to reach the session key's cipher
  std::function<void(const std::string&)> trace;  // optional: one line per step and message
  int timeout_s = 0;                              // for messages only

  void note(const std::string& text) const {
    if (trace) trace(text);
  }
};

// Each returns an exit code and has printed the problem when it is not kExitOk.
int run_initiator(const Link& link, std::span<const std::uint8_t> timestamp);
// Refuses a derivation timestamp that is not a date or lies more than max_skew_s seconds from
// this machine's clock (no check without max_skew_s); hands the timestamp back for the line keys.
int run_responder(const Link& link, std::optional<long> max_skew_s, Bytes& timestamp);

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
// The largest item the program sends: its line then stays below LineChannel::kMaxLine.
inline constexpr std::size_t kMaxItem = 16384;

// The library's bare text of data padded with PKCS #7: certificate data for the link's peer, or
// user information. Equal data give equal texts. The failure has been printed when nothing
// returns.
std::optional<std::string> protect_bare(const Link& link, char kind,
                                        std::span<const std::uint8_t> data);

// The line keys of both directions after a handshake, and the sequence numbers of each.
class LineAuth {
 public:
  // Derives both keys from the session key, which stays in the library; prints the failure.
  static std::unique_ptr<LineAuth> derive(const Link& link, std::span<const std::uint8_t> timestamp,
                                          bool initiator);
  // The same without a channel or a message: nothing when the library's calls fail.
  static std::unique_ptr<LineAuth> derive(std::span<const std::uint8_t> rid,
                                          std::span<const std::uint8_t> master_iv,
                                          std::span<const std::uint8_t> timestamp, bool initiator);
  // The tag of a line this side sends (outgoing) or receives.
  bool tag(bool outgoing, char type, std::uint64_t seq, std::string_view text, Block& out) const;

  std::uint64_t sent = 0;
  std::uint64_t received = 0;

 private:
  LineAuth(std::span<const std::uint8_t, 16> initiator_key,
           std::span<const std::uint8_t, 16> responder_key, bool initiator)
      : initiator_key_(initiator_key), responder_key_(responder_key), initiator_(initiator) {}
  AesKey initiator_key_;
  AesKey responder_key_;
  bool initiator_;
};

// The pieces of the exchange for callers that move the lines themselves (an event loop).

// Why a derivation timestamp is refused (not a date, or more than max_skew_s seconds from this
// machine's clock), or nothing when it is accepted.
std::optional<std::string> timestamp_problem(std::span<const std::uint8_t> stamp, long max_skew_s);

// "END <count> <tag>" (type 'E') or "ACK <count> <tag>" (type 'A') from this side; nothing when
// the tag cannot be computed.
std::optional<std::string> count_line(const LineAuth& auth, char type, std::uint64_t count);
// Checks the fields after "END " or "ACK " from the peer and hands back the count.
bool count_line_valid(const LineAuth& auth, char type, std::string_view fields,
                      std::uint64_t& count);

// The peer's next D, U or END line, checked in this order: its form, its tag (before the library
// sees anything of it), then its number against auth.received.
enum class ItemCheck { kItem, kEnd, kNotItem, kGarbled, kBadTag, kBadSeq };
struct ItemLine {
  char type = 0;          // 'D', 'U' or 'E' for END
  std::uint64_t seq = 0;  // as the line carries it
  std::string_view text;  // the Base64 field of D and U
};
ItemCheck check_item_line(const LineAuth& auth, std::string_view line, ItemLine& out);
// The data of a verified D or U text, without its random first block and its padding; the
// library's result code, or kBadText.
unsigned open_item(std::span<const std::uint8_t> rid, char kind, std::string_view text,
                   Bytes& data);
// The line that sends item as number auth.sent; the library's result, or kBadText when the
// randomness or the tag fails.
unsigned item_line(const LineAuth& auth, std::span<const std::uint8_t> rid, const Item& item,
                   std::string& line);

// Sends the items, then END, and waits for the peer's ACK of them all.
int send_items(const Link& link, LineAuth& auth, const std::vector<Item>& items);
// Reads items until a verified END, handing each to sink; then runs commit and answers ACK.
// Both callbacks return an exit code.
int receive_items(const Link& link, LineAuth& auth, const std::function<int(const Item&)>& sink,
                  const std::function<int()>& commit);

}  // namespace cli

#endif
