/*
 * Runs the handshake in either role over a line channel, then carries data as numbered, tagged
 * lines. run_initiator or run_responder has to succeed first, because LineAuth::derive takes both
 * line keys from the session key that the library then holds. send_items and receive_items work on
 * a LineAuth, whose counters number the lines of each direction and so have to move in step with
 * the peer's. Functions that return an exit code print the problem where it arises, and callers
 * pass the code on unchanged. check_item_line, open_item, item_line and the count_line pair touch
 * no channel, so an event loop can use them directly.
 */
#include "exchange.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "constant_time.h"
#include "kzr.h"

namespace cli {

namespace {

// The pointer borrows from the view and carries no length, so callers pass the size separately and
// keep the string alive during the call.
const std::uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

std::string text_of(const std::uint8_t* text, int length) {
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)};
}

// Reports a step's result code; every code but AUTH_OK ends the run.
int step(const Link& link, const char* name, unsigned result, std::string_view on_failure) {
  // The result is traced before it is judged, so the trace shows the failing step as well as the
  // successful ones.
  link.note(std::string(name) + " " + result_name(result));
  if (result == AUTH_OK) return kExitOk;
  return fail(kExitFailed, std::string(name) + " returned " + result_name(result) + ": " +
                               std::string(on_failure));
}

// Reads a handshake message line and checks its form before the library sees it.
int expect_message(const Link& link, int number, std::size_t length, std::string& text) {
  const std::string name = "message " + std::to_string(number);
  const std::string tag = "M" + std::to_string(number);
  if (const int rc = expect_line(link, tag, name, text); rc != kExitOk) return rc;
  // The length is compared first, which bounds the decoding. The Base64 check then refuses wrong
  // padding, characters outside the alphabet and stray bits after the last byte.
  if (text.size() != length || !is_canonical_base64(text)) {
    return fail(kExitFailed, "garbled or truncated " + name + " from the peer (expected " +
                                 std::to_string(length) + " Base64 characters)");
  }
  link.note(name + " received: " + text);
  return kExitOk;
}

// Both processes must use the same bytes here, or their tags will not match. The two labels differ
// so that one session key and one context still give a separate key for each direction.
constexpr std::string_view kInitiatorLabel = "kzr line mac initiator";
constexpr std::string_view kResponderLabel = "kzr line mac responder";
constexpr std::string_view kLineTagLabel = "kzr line";

// The space-separated fields after a line's type: exactly n of them, none empty.
using Fields = std::vector<std::string_view>;
// The views point into text, so they last only as long as the line behind it. A leading, trailing
// or doubled space produces an empty field and is refused: "5 " with n = 2 fails on its second
// field.
std::optional<Fields> split_fields(std::string_view text, std::size_t n) {
  Fields fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = text.find(' ', start);
    fields.push_back(text.substr(start, space == std::string_view::npos ? space : space - start));
    // Testing the count inside the loop stops at field n + 1, so a line full of spaces does not
    // grow the vector further.
    if (fields.back().empty() || fields.size() > n) return std::nullopt;
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  if (fields.size() != n) return std::nullopt;
  return fields;
}

// A sequence number as kzr writes it: decimal, no sign, no leading zeros, at most 2^64 - 1.
bool parse_seq(std::string_view text, std::uint64_t& value) {
  value = 0;
  // 2^64 - 1 has 20 digits, so anything longer cannot fit. A lone "0" is accepted but "00" and
  // "07" are not, which leaves one spelling per number.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161 the digit 5 gives
    // exactly 2^64 - 1 and passes; for the digit 6 the limit drops to 1844674407370955160 and the
    // number is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// Checks a received tag in constant time.
bool tag_is_valid(const LineAuth& auth, char type, std::uint64_t seq, std::string_view text,
                  std::string_view tag_hex) {
  const std::optional<Bytes> received = parse_tag(tag_hex);
  Block expected{};
  // The false argument selects the peer's key and role byte, so a line this side sent does not
  // verify when it is sent back. The && chain means expected is compared only after the tag was
  // computed.
  return received && auth.tag(false, type, seq, text, expected) && ct_equal(expected, *received);
}

// Reads a verified D or U text back.
std::optional<Bytes> unprotect_line(const Link& link, char kind, std::string_view text) {
  Bytes data;
  const unsigned result = open_item(link.rid, kind, text, data);
  // Only traces the result; the caller prints the failure, since it knows which line was being
  // read.
  link.note(std::string(kind == 'D' ? "decryptCertData " : "decryptUserInfo ") +
            result_name(result));
  if (result != AUTH_OK) return std::nullopt;
  return data;
}

// The time of a BCD timestamp YYYY MM DD hh mm ss (UTC), or nothing when it is not a date.
std::optional<std::time_t> timestamp_time(std::span<const std::uint8_t> stamp) {
  // Reads seven bytes without checking the size, so the stamp must hold at least that many;
  // run_responder makes sure of it before the date is looked at.
  std::array<int, 7> v{};
  for (std::size_t i = 0; i < 7; ++i) {
    // Each half of a byte is one decimal digit: 0x24 becomes 2 * 10 + 4 = 24, while 0x1a is
    // refused because its low half is 10.
    const int hi = stamp[i] >> 4;
    const int lo = stamp[i] & 0x0f;
    if (hi > 9 || lo > 9) return std::nullopt;
    v[i] = hi * 10 + lo;
  }
  // The bytes 0x20 0x24 give 20 * 100 + 24 = 2024, a leap year, so February may have 29 days. 1900
  // is not one, being divisible by 100 but not by 400.
  const int year = v[0] * 100 + v[1];
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be checked before it indexes kDays.
  if (v[2] < 1 || v[2] > 12) return std::nullopt;
  const int days = kDays[v[2] - 1] + (v[2] == 2 && leap ? 1 : 0);
  if (v[3] < 1 || v[3] > days || v[4] > 23 || v[5] > 59 || v[6] > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = v[2] - 1;
  tm.tm_mday = v[3];
  tm.tm_hour = v[4];
  tm.tm_min = v[5];
  tm.tm_sec = v[6];
  // timegm reads the fields as UTC; mktime would apply the local time zone and shift the skew by
  // its offset.
  return timegm(&tm);
}

int send_message(const Link& link, int number, const std::uint8_t* text, int length) {
  const std::string line = text_of(text, length);
  link.note("message " + std::to_string(number) + " sent: " + line);
  return send_line(link, "M" + std::to_string(number) + " " + line);
}

}  // namespace

int send_line(const Link& link, std::string_view line) {
  switch (link.channel.write_line(line)) {
    case LineChannel::Write::kOk:
      return kExitOk;
    case LineChannel::Write::kTimeout:
      return fail(kExitFailed, "timed out after " + std::to_string(link.timeout_s) +
                                   " s sending to the peer: it does not read");
    // Leaves the switch for the message below it. With no default label, compilers can warn when a
    // new Write value is not handled.
    case LineChannel::Write::kClosed:
      break;
  }
  return fail(kExitFailed, "cannot send to the peer: it has closed the connection");
}

int read_peer_line(const Link& link, std::string_view what, std::string& line) {
  const std::string about(what);
  switch (link.channel.read_line(line)) {
    case LineChannel::Read::kLine:
      return kExitOk;
    case LineChannel::Read::kClosed:
      return fail(kExitFailed, "peer closed the connection before " + about);
    case LineChannel::Read::kCutOff:
      return fail(kExitFailed, "peer closed the connection in the middle of " + about);
    case LineChannel::Read::kTimeout:
      return fail(kExitFailed, "timed out after " + std::to_string(link.timeout_s) +
                                   " s waiting for " + about + " from the peer");
    case LineChannel::Read::kTooLong:
      return fail(kExitFailed, about + " from the peer is longer than " +
                                   std::to_string(LineChannel::kMaxLine) + " characters");
    case LineChannel::Read::kError:
      break;
  }
  return fail(kExitFailed, "cannot read " + about + " from the peer: " + std::strerror(errno));
}

int expect_line(const Link& link, std::string_view tag, std::string_view what,
                std::string& payload) {
  std::string line;
  if (const int rc = read_peer_line(link, what, line); rc != kExitOk) return rc;
  const std::string_view view = line;
  if (view == tag) {
    payload.clear();
    return kExitOk;
  }
  // The space after the tag must be there, so a line starting "M10" is not taken for "M1". The
  // size test comes first and keeps view[tag.size()] in bounds.
  if (view.size() > tag.size() && view.substr(0, tag.size()) == tag && view[tag.size()] == ' ') {
    payload.assign(view.substr(tag.size() + 1));
    return kExitOk;
  }
  // A refusal can arrive in place of whichever line was expected, so it is recognised here for
  // every caller; substr(4) drops "ERR " and leaves the reason.
  if (view.starts_with("ERR ")) {
    return fail(kExitFailed, "the responder refused the connection: " + line.substr(4));
  }
  return fail(kExitFailed, "expected " + std::string(what) + " (a line starting '" +
                               std::string(tag) + "') from the peer, got another line");
}

// The steps must keep this order: derive the key, make message 1, check message 2, make message 3,
// wait for OK. What links them is the rid passed to each library call, and the first failure ends
// the run.
int run_initiator(const Link& link, std::span<const std::uint8_t> timestamp) {
  const std::uint8_t* rid = link.rid.data();
  if (const int rc = step(link, "auth_makekey", auth_makekey(rid, timestamp.data()),
                          "cannot derive the per-peer key");
      rc != kExitOk) {
    return rc;
  }

  // One byte more than the 24 characters the responder expects; the length that is sent comes from
  // len1.
  std::uint8_t msg1[25];
  int len1 = 0;
  const Bytes now = current_timestamp();
  if (const int rc = step(link, "auth_step1", auth_step1(rid, now.data(), msg1, &len1),
                          "cannot make message 1");
      rc != kExitOk) {
    return rc;
  }
  // T goes out only after both local steps have succeeded, so a failure in them sends nothing. It
  // must precede M1, because the responder derives its key from it before reading message 1.
  if (const int rc = send_line(link, "T " + to_hex(timestamp)); rc != kExitOk) return rc;
  if (const int rc = send_message(link, 1, msg1, len1); rc != kExitOk) return rc;

  std::string msg2;
  if (const int rc = expect_message(link, 2, 44, msg2); rc != kExitOk) return rc;
  // Message 3 is made only after this check, so a responder that cannot prove it holds the key
  // never receives it.
  if (const int rc = step(
          link, "auth_step2_validcheck",
          auth_step2_validcheck(rid, bytes_of(msg2), static_cast<int>(msg2.size())),
          "message 2 does not prove the responder holds the same key (same master key file and "
          "RID on both sides?)");
      rc != kExitOk) {
    return rc;
  }

  std::uint8_t msg3[25];
  int len3 = 0;
  if (const int rc =
          step(link, "auth_step3", auth_step3(rid, msg3, &len3), "cannot make message 3");
      rc != kExitOk) {
    return rc;
  }
  if (const int rc = send_message(link, 3, msg3, len3); rc != kExitOk) return rc;

  std::string none;
  if (const int rc = expect_line(link, "OK", "the responder's confirmation", none); rc != kExitOk) {
    return rc;
  }
  // OK carries no payload, so any text after "OK " means the line is not the confirmation.
  if (!none.empty()) return fail(kExitFailed, "garbled confirmation line from the peer");
  return kExitOk;
}

int run_responder(const Link& link, std::optional<long> max_skew_s, Bytes& timestamp) {
  const std::uint8_t* rid = link.rid.data();
  std::string stamp_hex;
  if (const int rc = expect_line(link, "T", "the derivation timestamp", stamp_hex); rc != kExitOk) {
    return rc;
  }
  std::optional<Bytes> stamp = from_hex(stamp_hex);
  // The size test also protects what follows: the date check reads seven bytes, and auth_makekey
  // gets a bare pointer with no length.
  if (!stamp || stamp->size() != 7) {
    return fail(kExitFailed, "garbled timestamp line from the peer (expected 14 hex digits)");
  }
  link.note("derivation timestamp received: " + stamp_hex);
  // The clock check comes before auth_makekey, so a refused timestamp derives no key. Without
  // max_skew_s the timestamp is not even checked for being a date.
  if (max_skew_s) {
    if (const std::optional<std::string> problem = timestamp_problem(*stamp, *max_skew_s)) {
      return fail(kExitFailed, *problem);
    }
  }
  if (const int rc = step(link, "auth_makekey", auth_makekey(rid, stamp->data()),
                          "cannot derive the per-peer key");
      rc != kExitOk) {
    return rc;
  }

  std::string msg1;
  if (const int rc = expect_message(link, 1, 24, msg1); rc != kExitOk) return rc;
  std::uint8_t msg2[45];
  int len2 = 0;
  const Bytes now = current_timestamp();
  if (const int rc = step(
          link, "auth_step2",
          auth_step2(rid, now.data(), bytes_of(msg1), static_cast<int>(msg1.size()), msg2, &len2),
          "message 1 cannot be read");
      rc != kExitOk) {
    return rc;
  }
  if (const int rc = send_message(link, 2, msg2, len2); rc != kExitOk) return rc;

  std::string msg3;
  if (const int rc = expect_message(link, 3, 24, msg3); rc != kExitOk) return rc;
  if (const int rc = step(link, "auth_step3_validcheck",
                          auth_step3_validcheck(rid, bytes_of(msg3), static_cast<int>(msg3.size())),
                          "message 3 does not prove the initiator holds the same key");
      rc != kExitOk) {
    return rc;
  }
  // Handed back only once message 3 has been verified; on earlier failures the caller's timestamp
  // stays as it was. The caller needs it as part of the context for the line keys.
  timestamp = std::move(*stamp);
  return send_line(link, "OK");
}

std::optional<std::string> protect_bare(const Link& link, char kind,
                                        std::span<const std::uint8_t> data) {
  // Seals the data as given, without the random block that item_line puts in front, so open_item
  // is not its counterpart: that would drop the first 16 bytes of the data.
  std::string text;
  const unsigned result = seal_bare(link.rid, kind, data, text);
  const char* call = kind == 'D' ? "encryptCertData" : "encryptUserInfo";
  if (step(link, call, result, "cannot protect the data") != kExitOk) return std::nullopt;
  return text;
}

std::unique_ptr<LineAuth> LineAuth::derive(const Link& link,
                                           std::span<const std::uint8_t> timestamp,
                                           bool initiator) {
  std::unique_ptr<LineAuth> auth = derive(link.rid, link.master_iv, timestamp, initiator);
  // fail is called for its message; its exit code is dropped, because the null pointer already
  // tells the caller.
  if (!auth) fail(kExitFailed, "cannot derive the line keys from the session key");
  return auth;
}

std::unique_ptr<LineAuth> LineAuth::derive(std::span<const std::uint8_t> rid,
                                           std::span<const std::uint8_t> master_iv,
                                           std::span<const std::uint8_t> timestamp,
                                           bool initiator) {
  // rid must hold at least 3 bytes and master_iv at least 16; taking a longer prefix than a span
  // holds is undefined.
  const SessionKey session(rid.first<3>(), master_iv.first<16>());
  Bytes context(rid.begin(), rid.end());
  context.insert(context.end(), timestamp.begin(), timestamp.end());
  // The first 16 bytes become the initiator's key and the last 16 the responder's. Each side
  // derives both, one to tag its own lines and one to check the peer's.
  SecretBytes keys(32);
  std::unique_ptr<LineAuth> auth;
  if (kdf_counter_cmac(session, kInitiatorLabel, context, {keys.data(), 16}) &&
      kdf_counter_cmac(session, kResponderLabel, context, {keys.data() + 16, 16})) {
    // The constructor is private, so std::make_unique could not reach it. If either derivation
    // fails, auth stays null and no half-keyed object gets out.
    auth.reset(new LineAuth(std::span<const std::uint8_t, 16>(keys.data(), 16),
                            std::span<const std::uint8_t, 16>(keys.data() + 16, 16), initiator));
  }
  return auth;
}

bool LineAuth::tag(bool outgoing, char type, std::uint64_t seq, std::string_view text,
                   Block& out) const {
  // True when the initiator is the line's sender, seen from either end: the initiator sending
  // (true == true) or the responder receiving (false == false). Both ends therefore pick the same
  // key and role byte for a line.
  const bool by_initiator = outgoing == initiator_;
  Bytes input(kLineTagLabel.begin(), kLineTagLabel.end());
  input.push_back(0x00);
  input.push_back(by_initiator ? 'I' : 'R');
  input.push_back(static_cast<std::uint8_t>(type));
  // Writes seq with the high byte first: 258 ends in 0x01 0x02. Everything before the text has a
  // fixed length, 8 + 1 + 1 + 1 + 8 = 19 bytes, so different fields cannot run together into the
  // same input.
  for (int shift = 56; shift >= 0; shift -= 8) {
    input.push_back(static_cast<std::uint8_t>(seq >> shift));
  }
  input.insert(input.end(), text.begin(), text.end());
  return cmac(by_initiator ? initiator_key_ : responder_key_, input, out);
}

std::optional<std::string> timestamp_problem(std::span<const std::uint8_t> stamp,
                                             long max_skew_s) {
  const std::string stamp_hex = to_hex(stamp);
  const std::optional<std::time_t> when = timestamp_time(stamp);
  if (!when) {
    return "the peer's derivation timestamp " + stamp_hex +
           " is not a valid date (BCD YYYYMMDDhhmmss, UTC)";
  }
  // The absolute value treats a clock that is ahead like one that is behind. The limit itself is
  // accepted: with 300 allowed, 300 s passes and 301 s is refused.
  const long long skew = std::llabs(static_cast<long long>(*when - std::time(nullptr)));
  if (skew <= max_skew_s) return std::nullopt;
  return "the peer's derivation timestamp " + stamp_hex + " is " + std::to_string(skew) +
         " s from this machine's clock (over --max-skew " + std::to_string(max_skew_s) + ")";
}

std::optional<std::string> count_line(const LineAuth& auth, char type, std::uint64_t count) {
  Block tag{};
  // The empty text makes the tag cover the type and the count alone, and the type keeps an END tag
  // from passing as an ACK of the same count.
  if (!auth.tag(true, type, count, {}, tag)) return std::nullopt;
  return std::string(type == 'E' ? "END " : "ACK ") + std::to_string(count) + " " + to_hex(tag);
}

bool count_line_valid(const LineAuth& auth, char type, std::string_view fields,
                      std::uint64_t& count) {
  const std::optional<Fields> parts = split_fields(fields, 2);
  // count is written before the tag is checked, so a caller may use it only when the result is
  // true.
  return parts && parse_seq((*parts)[0], count) &&
         tag_is_valid(auth, type, count, {}, (*parts)[1]);
}

ItemCheck check_item_line(const LineAuth& auth, std::string_view line, ItemLine& out) {
  // A line without a space is taken whole as the type, so a bare "END" is garbled, while an
  // unknown word is not an item at all.
  const std::size_t space = line.find(' ');
  const std::string_view type = line.substr(0, space);
  const bool end = type == "END";
  if (!end && type != "D" && type != "U") return ItemCheck::kNotItem;
  const std::optional<Fields> fields =
      space == std::string_view::npos ? std::nullopt
                                      : split_fields(line.substr(space + 1), end ? 2 : 3);
  if (!fields || !parse_seq((*fields)[0], out.seq)) return ItemCheck::kGarbled;
  out.type = end ? 'E' : type[0];
  // A view into line, which must therefore outlive out.
  out.text = end ? std::string_view() : (*fields)[1];
  // The tag comes first: nothing of an unauthenticated line reaches the library.
  if (!tag_is_valid(auth, out.type, out.seq, out.text, fields->back())) return ItemCheck::kBadTag;
  // Compared only after the tag holds, so a mismatch means a genuine line in the wrong place: with
  // received at 2, a valid "D 1" is refused. For END the number must equal the lines already
  // accepted. The counter is left for the caller to advance.
  if (out.seq != auth.received) return ItemCheck::kBadSeq;
  return end ? ItemCheck::kEnd : ItemCheck::kItem;
}

unsigned open_item(std::span<const std::uint8_t> rid, char kind, std::string_view text,
                   Bytes& data) {
  const unsigned result = open_bare(rid, kind, text, data);
  // Exactly 16 bytes is a valid, empty item. Anything shorter cannot contain the random block and
  // becomes kBadText, even though the library reported success.
  if (result == AUTH_OK && data.size() >= 16) {
    explicit_bzero(data.data(), 16);
    data.erase(data.begin(), data.begin() + 16);
    return AUTH_OK;
  }
  explicit_bzero(data.data(), data.size());
  data.clear();
  return result == AUTH_OK ? kBadText : result;
}

unsigned item_line(const LineAuth& auth, std::span<const std::uint8_t> rid, const Item& item,
                   std::string& line) {
  // The random block makes the plaintexts of equal items differ; open_item removes it at the other
  // end.
  SecretBytes plain(16 + item.data.size());
  if (!os_random({plain.data(), 16})) return kBadText;
  std::copy(item.data.begin(), item.data.end(), plain.data() + 16);
  std::string text;
  if (const unsigned result = seal_bare(rid, item.kind, plain.view(), text); result != AUTH_OK) {
    return result;
  }
  Block tag{};
  // The tag covers the Base64 text rather than the data, which lets the receiver check it before
  // decrypting. auth.sent is read but not advanced here.
  if (!auth.tag(true, item.kind, auth.sent, text, tag)) return kBadText;
  line = std::string(1, item.kind) + " " + std::to_string(auth.sent) + " " + text + " " +
         to_hex(tag);
  return AUTH_OK;
}

int send_items(const Link& link, LineAuth& auth, const std::vector<Item>& items) {
  for (const Item& item : items) {
    std::string line;
    const unsigned result = item_line(auth, link.rid, item, line);
    const char* call = item.kind == 'D' ? "encryptCertData" : "encryptUserInfo";
    // Handled before step, which would report it as a result of the library call although the
    // randomness or the tag failed.
    if (result == kBadText) {
      return fail(kExitFailed, "cannot read the operating system's randomness or compute a tag");
    }
    if (const int rc = step(link, call, result, "cannot protect the data"); rc != kExitOk) {
      return rc;
    }
    if (const int rc = send_line(link, line); rc != kExitOk) return rc;
    // Advanced only after the line went out. Three items on a fresh LineAuth carry 0, 1 and 2, and
    // END carries 3; an empty list still sends END. The counter is not reset, so a second call
    // continues from there.
    ++auth.sent;
  }
  const std::optional<std::string> end = count_line(auth, 'E', auth.sent);
  if (!end) return fail(kExitFailed, "cannot compute a tag");
  if (const int rc = send_line(link, *end); rc != kExitOk) return rc;

  std::string ack;
  if (const int rc = expect_line(link, "ACK", "the peer's acknowledgement (ACK)", ack);
      rc != kExitOk) {
    return rc;
  }
  std::uint64_t count = 0;
  if (!count_line_valid(auth, 'A', ack, count)) {
    return fail(kExitFailed, "the peer's acknowledgement fails its integrity check");
  }
  // The tag proves who sent the count, not that it is complete, so it is still compared with what
  // was sent.
  if (count != auth.sent) {
    return fail(kExitFailed, "the peer acknowledged " + std::to_string(count) + " of " +
                                 std::to_string(auth.sent) + " lines");
  }
  link.note("ACK of " + std::to_string(count) + " line(s) verified");
  return kExitOk;
}

int receive_items(const Link& link, LineAuth& auth, const std::function<int(const Item&)>& sink,
                  const std::function<int()>& commit) {
  for (;;) {
    // Messages count lines from 1, while the sequence number on the wire starts at 0.
    std::string name = "protected line " + std::to_string(auth.received + 1);
    std::string line;
    if (const int rc = read_peer_line(link, name + " or END", line); rc != kExitOk) return rc;
    ItemLine item;
    const ItemCheck checked = check_item_line(auth, line, item);
    if (checked == ItemCheck::kNotItem) {
      return fail(kExitFailed, "expected " + name + " ('D ...' or 'U ...') or END from the " +
                                   "peer, got another line");
    }
    if (line.starts_with("END")) name = "END";
    switch (checked) {
      case ItemCheck::kGarbled:
        return fail(kExitFailed, "garbled " + name + " from the peer");
      case ItemCheck::kBadTag:
        return fail(kExitFailed, name + " from the peer fails its integrity check (altered, " +
                                     "spliced or from another session)");
      case ItemCheck::kBadSeq:
        return fail(kExitFailed, name + " from the peer carries sequence number " +
                                     std::to_string(item.seq) + ", expected " +
                                     std::to_string(auth.received) +
                                     ": lines were dropped, repeated or reordered");
      default:
        break;
    }
    // Stands outside the switch because a break inside it would leave only the switch, not the
    // loop.
    if (checked == ItemCheck::kEnd) break;
    std::optional<Bytes> data = unprotect_line(link, item.type, item.text);
    if (!data) return fail(kExitFailed, name + " from the peer cannot be read");
    // Must advance for each accepted line, or the next one would fail the sequence check.
    ++auth.received;
    if (const int rc = sink(Item{item.type, std::move(*data)}); rc != kExitOk) return rc;
  }
  // commit runs before the ACK, since the ACK tells the sender that its data has been kept. When
  // sink or commit fails, no ACK goes out and the sender does not report success.
  if (const int rc = commit(); rc != kExitOk) return rc;
  const std::optional<std::string> ack = count_line(auth, 'A', auth.received);
  if (!ack) return fail(kExitFailed, "cannot compute a tag");
  return send_line(link, *ack);
}

}  // namespace cli
