#include "exchange.h"

#include <cerrno>
#include <cstring>

#include "kzr.h"

namespace cli {

namespace {

const std::uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

std::string text_of(const std::uint8_t* text, int length) {
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)};
}

// Reports a step's result code; every code but AUTH_OK ends the run.
int step(const Link& link, const char* name, unsigned result, std::string_view on_failure) {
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
  if (text.size() != length || !is_canonical_base64(text)) {
    return fail(kExitFailed, "garbled or truncated " + name + " from the peer (expected " +
                                 std::to_string(length) + " Base64 characters)");
  }
  link.note(name + " received: " + text);
  return kExitOk;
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
  if (view.size() > tag.size() && view.substr(0, tag.size()) == tag && view[tag.size()] == ' ') {
    payload.assign(view.substr(tag.size() + 1));
    return kExitOk;
  }
  return fail(kExitFailed, "expected " + std::string(what) + " (a line starting '" +
                               std::string(tag) + "') from the peer, got another line");
}

int run_initiator(const Link& link, std::span<const std::uint8_t> timestamp) {
  const std::uint8_t* rid = link.rid.data();
  if (const int rc = step(link, "auth_makekey", auth_makekey(rid, timestamp.data()),
                          "cannot derive the per-peer key");
      rc != kExitOk) {
    return rc;
  }

  std::uint8_t msg1[25];
  int len1 = 0;
  if (!seed_generator()) return fail(kExitFailed, "cannot read the operating system's randomness");
  const Bytes now = current_timestamp();
  if (const int rc = step(link, "auth_step1", auth_step1(rid, now.data(), msg1, &len1),
                          "cannot make message 1");
      rc != kExitOk) {
    return rc;
  }
  if (const int rc = send_line(link, "T " + to_hex(timestamp)); rc != kExitOk) return rc;
  if (const int rc = send_message(link, 1, msg1, len1); rc != kExitOk) return rc;

  std::string msg2;
  if (const int rc = expect_message(link, 2, 44, msg2); rc != kExitOk) return rc;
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
  if (!none.empty()) return fail(kExitFailed, "garbled confirmation line from the peer");
  return kExitOk;
}

int run_responder(const Link& link) {
  const std::uint8_t* rid = link.rid.data();
  std::string stamp_hex;
  if (const int rc = expect_line(link, "T", "the derivation timestamp", stamp_hex); rc != kExitOk) {
    return rc;
  }
  const std::optional<Bytes> stamp = from_hex(stamp_hex);
  if (!stamp || stamp->size() != 7) {
    return fail(kExitFailed, "garbled timestamp line from the peer (expected 14 hex digits)");
  }
  link.note("derivation timestamp received: " + stamp_hex);
  if (const int rc = step(link, "auth_makekey", auth_makekey(rid, stamp->data()),
                          "cannot derive the per-peer key");
      rc != kExitOk) {
    return rc;
  }

  std::string msg1;
  if (const int rc = expect_message(link, 1, 24, msg1); rc != kExitOk) return rc;
  std::uint8_t msg2[45];
  int len2 = 0;
  if (!seed_generator()) return fail(kExitFailed, "cannot read the operating system's randomness");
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
  return send_line(link, "OK");
}

std::optional<std::string> protect_item(const Link& link, const Item& item) {
  const Bytes padded = pkcs7_pad(item.data);
  const int n = static_cast<int>(padded.size());
  std::vector<std::uint8_t> text(4 * ((padded.size() + 2) / 3) + 1);
  int len = 0;
  const unsigned result =
      item.kind == 'D' ? encryptCertData(link.rid.data(), padded.data(), n, text.data(), &len)
                       : encryptUserInfo(padded.data(), n, text.data(), &len);
  const char* call = item.kind == 'D' ? "encryptCertData" : "encryptUserInfo";
  if (step(link, call, result, "cannot protect the data") != kExitOk) return std::nullopt;
  return text_of(text.data(), len);
}

std::optional<Bytes> unprotect_item(const Link& link, char kind, std::string_view text) {
  if (!is_canonical_base64(text)) {
    fail(kExitFailed, "garbled protected line from the peer (not Base64 text)");
    return std::nullopt;
  }
  Bytes data(text.size() / 4 * 3);
  int len = 0;
  const int n = static_cast<int>(text.size());
  const unsigned result =
      kind == 'D' ? decryptCertData(link.rid.data(), bytes_of(text), n, data.data(), &len)
                  : decryptUserInfo(bytes_of(text), n, data.data(), &len);
  const char* call = kind == 'D' ? "decryptCertData" : "decryptUserInfo";
  if (step(link, call, result, "cannot read the protected line") != kExitOk) return std::nullopt;
  data.resize(static_cast<std::size_t>(len));
  if (!pkcs7_unpad(data)) {
    fail(kExitFailed, "protected line from the peer has bad padding (altered, or another key)");
    return std::nullopt;
  }
  return data;
}

int send_items(const Link& link, const std::vector<Item>& items) {
  for (const Item& item : items) {
    const std::optional<std::string> text = protect_item(link, item);
    if (!text) return kExitFailed;
    if (const int rc = send_line(link, std::string(1, item.kind) + " " + *text); rc != kExitOk) {
      return rc;
    }
  }
  return send_line(link, "END");
}

int receive_items(const Link& link, const std::function<int(const Item&)>& sink) {
  for (;;) {
    std::string line;
    if (const int rc = read_peer_line(link, "a protected line or END", line); rc != kExitOk) {
      return rc;
    }
    if (line == "END") return kExitOk;
    if (line.size() < 2 || (line[0] != 'D' && line[0] != 'U') || line[1] != ' ') {
      return fail(kExitFailed,
                  "expected a protected line ('D ...' or 'U ...') or END from the "
                  "peer, got another line");
    }
    std::optional<Bytes> data = unprotect_item(link, line[0], std::string_view(line).substr(2));
    if (!data) return kExitFailed;
    if (const int rc = sink(Item{line[0], std::move(*data)}); rc != kExitOk) return rc;
  }
}

}  // namespace cli
