#include "cli.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kzr.h"

namespace cli {

namespace {

std::string g_prefix = "kzr";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Index of c in the library's alphabet, or -1.
int base64_value(char c) {
  const char* hit = c == '\0' ? nullptr : std::strchr(vec, c);
  return hit == nullptr ? -1 : static_cast<int>(hit - vec);
}

// Splits a key file into lines of hex digits; fails on anything else, including a missing file.
int read_hex_lines(const std::string& path, std::size_t expected_lines,
                   std::vector<SecretBytes>& lines) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(kExitFailed, "cannot open key file " + path + ": " + std::strerror(errno));
  }
  struct stat st {};
  SecretBytes text;
  ReadAll got = ReadAll::kError;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    got = read_all(fd, 1024, text);
  }
  close(fd);
  if (got != ReadAll::kOk) {
    return fail(kExitFailed, "key file " + path + " is not a readable key file");
  }
  const std::string_view all(reinterpret_cast<const char*>(text.data()), text.size());
  for (const std::string_view hex : split_lines(all)) {
    std::optional<Bytes> bytes = from_hex(hex);
    if (!bytes || bytes->empty() || lines.size() == expected_lines) {
      if (bytes) explicit_bzero(bytes->data(), bytes->size());
      return fail(kExitFailed, "key file " + path + ": line " + std::to_string(lines.size() + 1) +
                                   " is not a line of hex digits, or there are too many lines");
    }
    SecretBytes& line = lines.emplace_back(bytes->size());
    std::memcpy(line.data(), bytes->data(), bytes->size());
    explicit_bzero(bytes->data(), bytes->size());
  }
  if (lines.size() != expected_lines) {
    return fail(kExitFailed, "key file " + path + ": expected " + std::to_string(expected_lines) +
                                 " line(s) of hex digits, found " + std::to_string(lines.size()));
  }
  return kExitOk;
}

}  // namespace

void set_error_prefix(std::string prefix) { g_prefix = std::move(prefix); }

void report(std::string_view message) {
  std::fprintf(stderr, "%s: %.*s\n", g_prefix.c_str(), static_cast<int>(message.size()),
               message.data());
}

int fail(int code, std::string_view message) {
  report(message);
  return code;
}

void SecretBytes::wipe() {
  if (!data_.empty()) explicit_bzero(data_.data(), data_.size());
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  wipe();
  data_ = std::move(other.data_);
  return *this;
}

void SecretBytes::resize(std::size_t n) {
  if (n > data_.capacity()) {
    Bytes bigger(n);
    if (!data_.empty()) std::memcpy(bigger.data(), data_.data(), data_.size());
    wipe();
    data_.swap(bigger);
  } else {
    if (n < data_.size()) explicit_bzero(data_.data() + n, data_.size() - n);
    data_.resize(n);
  }
}

std::optional<Args> Args::parse(int argc, char** argv, int first,
                                std::span<const OptionSpec> options, std::size_t positionals) {
  Args args;
  for (int i = first; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.size() < 2 || arg.substr(0, 2) != "--") {
      if (args.positional_.size() == positionals) {
        fail(kExitUsage, "unexpected argument '" + std::string(arg) + "'");
        return std::nullopt;
      }
      args.positional_.emplace_back(arg);
      continue;
    }
    const std::string_view body = arg.substr(2);
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const OptionSpec* known = nullptr;
    for (const OptionSpec& o : options) {
      if (o.name == name) known = &o;
    }
    if (known == nullptr) {
      fail(kExitUsage, "unknown option '--" + std::string(name) + "'");
      return std::nullopt;
    }
    if (args.has(name)) {
      fail(kExitUsage, "option '--" + std::string(name) + "' given twice");
      return std::nullopt;
    }
    std::string value;
    if (known->takes_value) {
      if (eq != std::string_view::npos) {
        value = body.substr(eq + 1);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        fail(kExitUsage, "option '--" + std::string(name) + "' needs a value");
        return std::nullopt;
      }
    } else if (eq != std::string_view::npos) {
      fail(kExitUsage, "option '--" + std::string(name) + "' takes no value");
      return std::nullopt;
    }
    args.values_.emplace(name, std::move(value));
  }
  if (args.positional_.size() != positionals) {
    fail(kExitUsage, "expected " + std::to_string(positionals) + " argument(s), got " +
                         std::to_string(args.positional_.size()));
    return std::nullopt;
  }
  return args;
}

std::optional<std::string> Args::value(std::string_view name) const {
  const auto it = values_.find(std::string(name));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<long> number_option(const Args& args, std::string_view name, long low, long high) {
  const std::optional<std::string> text = args.value(name);
  char* end = nullptr;
  const long value = text ? std::strtol(text->c_str(), &end, 10) : 0;
  if (!text || text->empty() || *end != '\0' || value < low || value > high) {
    fail(kExitUsage, "--" + std::string(name) + " needs a number from " + std::to_string(low) +
                         " to " + std::to_string(high));
    return std::nullopt;
  }
  return value;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      explicit_bzero(out.data(), out.size());
      return std::nullopt;
    }
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::optional<Bytes> hex_option(std::string_view option, std::string_view text, std::size_t size) {
  std::optional<Bytes> bytes = from_hex(text);
  if (!bytes || bytes->size() != size) {
    fail(kExitUsage,
         "--" + std::string(option) + " needs exactly " + std::to_string(size * 2) + " hex digits");
    return std::nullopt;
  }
  return bytes;
}

bool is_canonical_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view body = text.substr(0, text.size() - pad);
  for (const char c : body) {
    if (base64_value(c) < 0) return false;
  }
  // One pad character leaves 2 unused bits in the last character, two leave 4.
  const unsigned unused_mask = pad == 0 ? 0U : (pad == 1 ? 0x03U : 0x0fU);
  return (static_cast<unsigned>(base64_value(body.back())) & unused_mask) == 0;
}

Bytes pkcs7_pad(std::span<const std::uint8_t> data) {
  const std::size_t fill = 16 - data.size() % 16;
  Bytes out(data.begin(), data.end());
  out.insert(out.end(), fill, static_cast<std::uint8_t>(fill));
  return out;
}

bool pkcs7_unpad(Bytes& data) {
  if (data.empty() || data.size() % 16 != 0) return false;
  const std::uint8_t fill = data.back();
  if (fill == 0 || fill > 16) return false;
  for (std::size_t i = data.size() - fill; i < data.size(); ++i) {
    if (data[i] != fill) return false;
  }
  data.resize(data.size() - fill);
  return true;
}

bool os_random(std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool seed_generator() {
  std::uint8_t seed[32];
  const bool ok = os_random(seed);
  if (ok) prng_seed_bytes(seed, sizeof seed);
  explicit_bzero(seed, sizeof seed);
  return ok;
}

Bytes current_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  const int fields[7] = {(utc.tm_year + 1900) / 100,
                         (utc.tm_year + 1900) % 100,
                         utc.tm_mon + 1,
                         utc.tm_mday,
                         utc.tm_hour,
                         utc.tm_min,
                         utc.tm_sec};
  Bytes out;
  for (const int f : fields) out.push_back(static_cast<std::uint8_t>((f / 10) << 4 | f % 10));
  return out;
}

ReadAll read_all(int fd, std::size_t limit, SecretBytes& out) {
  std::size_t used = 0;
  out.resize(4096);
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadAll::kError;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > limit) return ReadAll::kTooLong;
  }
  out.resize(used);
  return ReadAll::kOk;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, std::string_view text) {
  return write_all(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

int load_master(const Args& args, MasterSettings& out) {
  std::optional<std::string> path = args.value("master-file");
  if (!path) {
    const char* env = std::getenv(kMasterFileEnv);
    if (env == nullptr || *env == '\0') {
      return fail(kExitUsage, std::string("no master key file: pass --master-file F or set ") +
                                  kMasterFileEnv + " (create one with 'kzr keygen F')");
    }
    path = env;
  }
  std::vector<SecretBytes> lines;
  if (const int rc = read_hex_lines(*path, 2, lines); rc != kExitOk) return rc;
  if (lines[0].size() != 16 || lines[1].size() != 16) {
    return fail(kExitFailed,
                "key file " + *path + ": the master key and IV must be 32 hex digits each");
  }
  std::memcpy(out.key.data(), lines[0].data(), 16);
  std::memcpy(out.iv.data(), lines[1].data(), 16);
  return kExitOk;
}

int install_master(const Args& args) {
  MasterSettings master;
  if (const int rc = load_master(args, master); rc != kExitOk) return rc;
  if (auth_set_master(master.key.data(), master.iv.data()) != AUTH_OK) {
    return fail(kExitFailed, "the library refused the master settings");
  }
  return kExitOk;
}

int load_aes_key(const std::string& path, SecretBytes& key) {
  std::vector<SecretBytes> lines;
  if (const int rc = read_hex_lines(path, 1, lines); rc != kExitOk) return rc;
  const std::size_t n = lines[0].size();
  if (n != 16 && n != 24 && n != 32) {
    return fail(kExitFailed, "key file " + path + ": an AES key is 32, 48 or 64 hex digits");
  }
  key = std::move(lines[0]);
  return kExitOk;
}

std::string result_name(unsigned result) {
  static constexpr const char* kNames[] = {"AUTH_OK",          "AUTH_ERR_ENCRYPT",
                                           "AUTH_ERR_DECRYPT", "AUTH_ERR_ENCODE",
                                           "AUTH_ERR_DECODE",  "AUTH_ERR_MISMATCH"};
  if (result < std::size(kNames)) return kNames[result];
  return "unknown result " + std::to_string(result);
}

}  // namespace cli
