/*
 * Gives the commands their shared parts: error reports, option parsing, key files, hex and
 * padding, file input and output, and the sealing calls into the library. The option and key-file
 * code reports a failure where it finds it and hands back an exit code or an empty optional, so a
 * caller only passes the result on. Key files go through read_hex_lines into load_master or
 * load_aes_key, which check the number and length of the lines before any key is handed out. Hex
 * and padding are handled with masks instead of branches on the data. The error prefix and the
 * report sink are process-wide and set without a lock.
 */
#include "cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "constant_time.h"
#include "kzr.h"
#include "os.h"

namespace cli {

namespace {

std::string g_prefix = "kzr";
void (*g_report_sink)(std::string_view) = nullptr;

// The value of a hex digit, or -1. Masks, not branches: the digits may be key material.
int hex_value(char ch, bool upper_case = true) {
  // Unsigned subtraction wraps, so one comparison tests both ends of a range, and 0 - 1 turns its
  // result into a mask of all ones. For 'b', 98 - 97 is 1, the lower mask is set and the value is
  // 1 + 10 = 11.
  const unsigned c = static_cast<unsigned char>(ch);
  const unsigned digit = 0U - static_cast<unsigned>(c - '0' < 10U);
  const unsigned lower = 0U - static_cast<unsigned>(c - 'a' < 6U);
  const unsigned upper = (0U - static_cast<unsigned>(c - 'A' < 6U)) & (0U - unsigned{upper_case});
  const unsigned valid = digit | lower | upper;
  const unsigned value =
      (digit & (c - '0')) | (lower & (c - 'a' + 10U)) | (upper & (c - 'A' + 10U));
  // With no mask set, ~valid is all ones and the result is -1; otherwise it is 0 and the value
  // passes unchanged.
  return static_cast<int>(value | ~valid);
}

std::optional<Bytes> decode_hex(std::string_view text, bool upper_case) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  int invalid = 0;  // one verdict for the whole text, so no branch follows a digit
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i], upper_case);
    const int lo = hex_value(text[2 * i + 1], upper_case);
    // A refused digit is -1, and its sign bit survives every later OR, so one test after the loop
    // is enough.
    invalid |= hi | lo;
    out[i] = static_cast<std::uint8_t>(hi << 4 | (lo & 0x0f));
  }
  if (invalid < 0) {
    // A text with one wrong character may still be most of a key, so the decoded bytes are wiped
    // too.
    explicit_bzero(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

// Describes why a key-file line is not a line of hex digits, or gives nothing when it is one.
std::optional<std::string> hex_line_problem(std::string_view line, const std::string& path) {
  // Has to come first, as back() on an empty view is undefined.
  if (line.empty()) return "is empty";
  if (line.back() == '\r') {
    return "ends in a carriage return (CRLF line ends); convert the file with: sed -i 's/\\r$//' " +
           path;
  }
  int invalid = 0;
  for (const char c : line) invalid |= hex_value(c);
  // Tested before the count, so a trailing space is reported as a wrong character and not as an
  // odd number of digits.
  if (invalid < 0) return "holds a character that is not a hex digit";
  if (line.size() % 2 != 0)
    return "has " + std::to_string(line.size()) + " hex digits, an odd number";
  return std::nullopt;
}

// Splits a key file into lines of hex digits; fails on anything else, including a missing file.
int read_hex_lines(const std::string& path, std::vector<SecretBytes>& lines) {
  int fd = -1;
  if (const int rc = open_key_file(path, fd); rc != kExitOk) return rc;
  SecretBytes text;
  // Two lines of 32 digits take 66 bytes with their newlines, so 1024 leaves ample room while
  // keeping a wrongly named large file from being read in whole.
  const ReadAll got = read_all(fd, 1024, text);
  close(fd);
  if (got != ReadAll::kOk) {
    return fail(kExitFailed, "key file " + path + " is not a readable key file");
  }
  // The lines below are views into text, which must stay alive and unchanged while they are used.
  const std::string_view all(reinterpret_cast<const char*>(text.data()), text.size());
  for (const std::string_view hex : split_lines(all)) {
    if (const std::optional<std::string> problem = hex_line_problem(hex, path)) {
      // Every earlier line was stored and empty ones are refused, so the stored count plus one is
      // the line's number in the file.
      return fail(kExitFailed, "key file " + path + ": line " + std::to_string(lines.size() + 1) +
                                   " " + *problem);
    }
    // hex_line_problem has already ruled out everything from_hex refuses, which is why the result
    // is used without a test.
    std::optional<Bytes> bytes = from_hex(hex);
    SecretBytes& line = lines.emplace_back(bytes->size());
    std::memcpy(line.data(), bytes->data(), bytes->size());
    // This copy is in a plain vector, which would free its memory with the key still in it.
    explicit_bzero(bytes->data(), bytes->size());
  }
  return kExitOk;
}

}  // namespace

void set_error_prefix(std::string prefix) { g_prefix = std::move(prefix); }

void set_report_sink(void (*sink)(std::string_view message)) { g_report_sink = sink; }

void report(std::string_view message) {
  if (g_report_sink != nullptr) return g_report_sink(message);
  // A string_view need not end in a NUL, so the length is passed along.
  std::fprintf(stderr, "%s: %.*s\n", g_prefix.c_str(), static_cast<int>(message.size()),
               message.data());
}

int fail(int code, std::string_view message) {
  report(message);
  return code;
}

// Output may still sit in the buffer, and a full disk can show up only at the flush; ferror
// catches an earlier failed write.
bool stdout_failed() { return std::fflush(stdout) != 0 || std::ferror(stdout) != 0; }

int output_result(int rc) {
  // An earlier failure keeps its own code; only a success can turn into kExitFailed here.
  if (rc != kExitOk || !stdout_failed()) return rc;
  return fail(kExitFailed, std::string("cannot write the output: ") + std::strerror(errno));
}

void SecretBytes::wipe() {
  if (!data_.empty()) explicit_bzero(data_.data(), data_.size());
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // The old bytes must be cleared before the move, which releases their storage.
  wipe();
  data_ = std::move(other.data_);
  return *this;
}

void SecretBytes::resize(std::size_t n) {
  // Vector growth would copy the bytes and free the old block uncleared. Here the old block is
  // wiped first, and after the swap it is bigger that frees it.
  if (n > data_.capacity()) {
    Bytes bigger(n);
    if (!data_.empty()) std::memcpy(bigger.data(), data_.data(), data_.size());
    wipe();
    data_.swap(bigger);
  } else {
    // Shrinking a vector leaves the cut bytes in its storage, beyond the reach of a later wipe(),
    // which covers only the current size.
    if (n < data_.size()) explicit_bzero(data_.data() + n, data_.size() - n);
    data_.resize(n);
  }
}

// Walks argv once from first; operands may stand between options. Anything not starting with "--"
// is an operand, including "-" and "-x", while a bare "--" is looked up as an option with an empty
// name.
std::optional<Args> Args::parse(int argc, char** argv, int first,
                                std::span<const OptionSpec> options, std::size_t positionals,
                                std::string_view operand) {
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
    // Without '=' eq is npos and the whole body is the name; "--name=5" gives "name" here and "5"
    // as the value below.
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
        // "--name=" gives an empty value, which still counts as given.
        value = body.substr(eq + 1);
      } else if (i + 1 < argc) {
        // The next argument is taken as it stands, even if it begins with "--", and the increment
        // keeps the loop from parsing it again.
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
  // Too many operands were refused in the loop, so a difference here means too few.
  if (args.positional_.size() != positionals) {
    fail(kExitUsage, "missing " + std::string(operand));
    return std::nullopt;
  }
  return args;
}

std::optional<std::string> Args::value(std::string_view name) const {
  const auto it = values_.find(std::string(name));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// A missing option fails like a malformed one, so a caller with a default has to check for the
// option first.
std::optional<long> number_option(const Args& args, std::string_view name, long low, long high) {
  const std::optional<std::string> text = args.value(name);
  char* end = nullptr;
  const long value = text ? std::strtol(text->c_str(), &end, 10) : 0;
  // The order matters: end is still null when there is no text. On overflow strtol returns the
  // nearest limit of long, which the range test refuses when the bounds are narrower.
  if (!text || text->empty() || *end != '\0' || value < low || value > high) {
    fail(kExitUsage, "--" + std::string(name) + " needs a number from " + std::to_string(low) +
                         " to " + std::to_string(high));
    return std::nullopt;
  }
  return value;
}

// The pieces point into text and are valid only as long as it is. "a\n\nb\n" gives "a", "" and
// "b": an empty line is kept, but the final newline starts no further line.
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
  // Arithmetic, not a table: keygen writes keys through this.
  const auto digit = [](unsigned n) {
    // For n above 9, 9 - n wraps and its high bits let through 39, the gap between '9' + 1 and
    // 'a'. So 11 gives 11 + 48 + 39 = 98, 'b', while 5 gives 53, '5'.
    return static_cast<char>(n + '0' + ((9U - n) >> 8 & unsigned{'a' - '0' - 10}));
  };
  std::string out;
  // Reserving the full length avoids regrowth, which would leave freed copies of the digits
  // behind.
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(digit(b >> 4U));
    out.push_back(digit(b & 0x0fU));
  }
  return out;
}

std::optional<Bytes> from_hex(std::string_view text) { return decode_hex(text, true); }

std::optional<Bytes> parse_tag(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  // Lower case only, so a tag has a single accepted spelling.
  return decode_hex(text, false);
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

Bytes pkcs7_pad(std::span<const std::uint8_t> data) {
  // Always 1 to 16: 13 bytes get three bytes of value 3, and 16 bytes get a whole extra block, so
  // there is padding to remove in every case.
  const std::size_t fill = 16 - data.size() % 16;
  Bytes out(data.begin(), data.end());
  out.insert(out.end(), fill, static_cast<std::uint8_t>(fill));
  return out;
}

bool pkcs7_unpad(Bytes& data) {
  // Guarantees at least 16 bytes, which the loop below relies on when it indexes back from the
  // end.
  if (data.empty() || data.size() % 16 != 0) return false;
  const unsigned fill = data.back();
  // bad collects a nonzero value for a fill of 0, over 16, or a byte of the fill that differs.
  unsigned bad = ((fill - 1U) >> 8) | ((16U - fill) >> 8);
  // All 16 positions are visited whatever the fill is, so the running time does not depend on it.
  for (unsigned i = 1; i <= 16; ++i) {
    // With a fill of 3, i = 3 gives -1, which wraps and has bit 8 set, while i = 4 gives 0.
    const unsigned in_fill = (i - fill - 1U) >> 8 & 1U;  // 1 while i <= fill
    bad |= (0U - in_fill) & (data[data.size() - i] ^ fill);
  }
  // One verdict for every kind of bad padding; data keeps its length when it is refused.
  if (bad != 0) return false;
  data.resize(data.size() - fill);
  return true;
}

bool seed_generator() {
  std::uint8_t seed[32];
  const bool ok = os_random(seed);
  // The generator is left untouched when the system gives no random bytes, and the caller learns
  // it from the result.
  if (ok) prng_seed_bytes(seed, sizeof seed);
  explicit_bzero(seed, sizeof seed);
  return ok;
}

Bytes current_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  // The Windows function takes the result first and the time second, the reverse of gmtime_r.
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  const int fields[7] = {(utc.tm_year + 1900) / 100,
                         (utc.tm_year + 1900) % 100,
                         utc.tm_mon + 1,
                         utc.tm_mday,
                         utc.tm_hour,
                         utc.tm_min,
                         utc.tm_sec};
  Bytes out;
  // Each field is below 100 and becomes two decimal digits in one byte: 37 gives 3 << 4 | 7 =
  // 0x37. The year takes two bytes, century first.
  for (const int f : fields) out.push_back(static_cast<std::uint8_t>((f / 10) << 4 | f % 10));
  return out;
}

// Reads to the end of input and leaves fd open for the caller to close. Only after kOk does out
// have the length of the data; otherwise it keeps its working size.
ReadAll read_all(int fd, std::size_t limit, SecretBytes& out) {
  std::size_t used = 0;
  out.resize(4096);
  for (;;) {
    // A full buffer must grow before the read, since a read of zero bytes returns 0 and would pass
    // for the end of input.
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
    // A write may take only part of the bytes, so the next one starts where it stopped.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int AtomicFile::write(std::span<const std::uint8_t> bytes) {
  if (write_all(fd_, bytes)) return kExitOk;
  return fail(kExitFailed, "cannot write " + target_ + ": " + std::strerror(errno));
}

int load_master(const Args& args, MasterSettings& out) {
  std::optional<std::string> path = args.value("master-file");
  if (!path) {
    const char* env = std::getenv(kMasterFileEnv);
    // A variable that is set but empty counts as not set.
    if (env == nullptr || *env == '\0') {
      return fail(kExitUsage, std::string("no master key file: pass --master-file F or set ") +
                                  kMasterFileEnv + " (create one with 'kzr keygen F')");
    }
    path = env;
  }
  std::vector<SecretBytes> lines;
  if (const int rc = read_hex_lines(*path, lines); rc != kExitOk) return rc;
  if (lines.size() != 2) {
    return fail(kExitFailed, "key file " + *path + " has " + std::to_string(lines.size()) +
                                 " line(s); a master key file has two: the master key, then the "
                                 "master IV, 32 hex digits each");
  }
  for (std::size_t i = 0; i < 2; ++i) {
    if (lines[i].size() != 16) {
      return fail(kExitFailed, "key file " + *path + ": line " + std::to_string(i + 1) + " has " +
                                   std::to_string(2 * lines[i].size()) +
                                   " hex digits; the master key and IV are 32 each");
    }
  }
  // Nothing is written to out until both lines have passed their checks.
  std::memcpy(out.key.data(), lines[0].data(), 16);
  std::memcpy(out.iv.data(), lines[1].data(), 16);
  return kExitOk;
}

int install_master(const Args& args, MasterSettings& master) {
  // The settings stay in master after the library has been given them, so the caller can go on
  // using them.
  if (const int rc = load_master(args, master); rc != kExitOk) return rc;
  if (auth_set_master(master.key.data(), master.iv.data()) != AUTH_OK) {
    return fail(kExitFailed, "the library refused the master settings");
  }
  return kExitOk;
}

int load_aes_key(const std::string& path, SecretBytes& key) {
  std::vector<SecretBytes> lines;
  if (const int rc = read_hex_lines(path, lines); rc != kExitOk) return rc;
  // Comes before the general line count so that the likely mix-up gets its own advice; two lines
  // of other lengths fall through to the next message.
  if (lines.size() == 2 && lines[0].size() == 16 && lines[1].size() == 16) {
    return fail(kExitFailed, "key file " + path +
                                 " is a master key file (two lines); kzr aes "
                                 "needs an AES key file of one line (create one with 'kzr keygen "
                                 "--aes 128 FILE')");
  }
  if (lines.size() != 1) {
    return fail(kExitFailed, "key file " + path + " has " + std::to_string(lines.size()) +
                                 " lines; an AES key file has one line of 32, 48 or 64 hex digits");
  }
  const std::size_t n = lines[0].size();
  if (n != 16 && n != 24 && n != 32) {
    return fail(kExitFailed, "key file " + path + ": line 1 has " + std::to_string(2 * n) +
                                 " hex digits; an AES key has 32, 48 or 64");
  }
  // Moving hands over the buffer itself, so no second copy of the key is made.
  key = std::move(lines[0]);
  return kExitOk;
}

std::optional<std::string> temp_name_beside(const std::string& target) {
  std::uint8_t tag[6];
  if (!os_random(tag)) return std::nullopt;
  const std::size_t slash = target.find_last_of(kPathSeparators);
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  // The name stays in the target's directory, so a rename onto the target does not cross file
  // systems. For "dir/key" it is "dir/.key.", 12 random hex digits and ".tmp".
  return target.substr(0, name) + "." + target.substr(name) + "." + to_hex(tag) + ".tmp";
}

unsigned seal_bare(std::span<const std::uint8_t> rid, char kind, std::span<const std::uint8_t> data,
                   std::string& text) {
  Bytes padded = pkcs7_pad(data);
  const int n = static_cast<int>(padded.size());
  // Room for the Base64 text and one byte more: 16 padded bytes need 4 * 6 + 1 = 25.
  Bytes out(4 * ((padded.size() + 2) / 3) + 1);
  int len = 0;
  // Only kind 'D' uses rid; every other kind goes the user-info way and ignores it.
  const unsigned result = kind == 'D'
                              ? encryptCertData(rid.data(), padded.data(), n, out.data(), &len)
                              : encryptUserInfo(padded.data(), n, out.data(), &len);
  // The padded copy holds the plain text, so it is cleared whether or not the call succeeded.
  explicit_bzero(padded.data(), padded.size());
  if (result == AUTH_OK)
    text.assign(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(len));
  return result;
}

unsigned open_bare(std::span<const std::uint8_t> rid, char kind, std::string_view text,
                   Bytes& data) {
  // Refuses the empty text as well, so the library is not called with nothing to decode.
  if (!is_canonical_base64(text)) return kBadText;
  // An upper bound that ignores '=' signs: 24 characters give 18 bytes, cut to the reported length
  // after the call.
  data.assign(text.size() / 4 * 3, 0);
  int len = 0;
  const auto* src = reinterpret_cast<const std::uint8_t*>(text.data());
  const int n = static_cast<int>(text.size());
  const unsigned result = kind == 'D' ? decryptCertData(rid.data(), src, n, data.data(), &len)
                                      : decryptUserInfo(src, n, data.data(), &len);
  data.resize(result == AUTH_OK ? static_cast<std::size_t>(len) : 0);
  if (result == AUTH_OK && !pkcs7_unpad(data)) return kBadText;
  return result;
}

std::string result_name(unsigned result) {
  // Indexed by the result code, so the order here must follow the values of the AUTH constants.
  static constexpr const char* kNames[] = {"AUTH_OK",          "AUTH_ERR_ENCRYPT",
                                           "AUTH_ERR_DECRYPT", "AUTH_ERR_ENCODE",
                                           "AUTH_ERR_DECODE",  "AUTH_ERR_MISMATCH"};
  if (result < std::size(kNames)) return kNames[result];
  if (result == kBadText) return "a text that is not canonical Base64 or has wrong padding";
  return "unknown result " + std::to_string(result);
}

}  // namespace cli
