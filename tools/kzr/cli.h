// Shared pieces of the kzr host program: exit codes, error reporting, option parsing, hex,
// PKCS #7 padding, key files and the operating system's random source.
#ifndef KZR_TOOLS_KZR_CLI_H
#define KZR_TOOLS_KZR_CLI_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compat.h"

namespace cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // a failed check or refused input
inline constexpr int kExitUsage = 2;

using Bytes = std::vector<std::uint8_t>;

// Prefix of every message this process prints on stderr, e.g. "kzr aes" or "kzr demo (responder)".
void set_error_prefix(std::string prefix);

// Prints "<prefix>: <message>" as one line on stderr, or hands message to the sink while one is
// set (kzr serve logs it as JSON).
void report(std::string_view message);
void set_report_sink(void (*sink)(std::string_view message));
// Reports message and returns code.
int fail(int code, std::string_view message);

// True when output to stdout has not all reached it.
bool stdout_failed();
// rc, or when rc is kExitOk but stdout could not be written, kExitFailed with one message.
int output_result(int rc);

// Bytes that are wiped when they go out of scope: keys, key-file contents, plaintexts.
class SecretBytes {
 public:
  explicit SecretBytes(std::size_t n = 0) : data_(n) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&&) = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }

  void wipe();
  void resize(std::size_t n);  // never leaves a copy of the contents behind
  std::uint8_t* data() { return data_.data(); }
  const std::uint8_t* data() const { return data_.data(); }
  std::size_t size() const { return data_.size(); }
  std::span<const std::uint8_t> view() const { return data_; }

 private:
  Bytes data_;
};

// One command's parsed command line: "--name value", "--name=value", flags and positionals.
struct OptionSpec {
  std::string_view name;  // without the leading "--"
  bool takes_value;
};

class Args {
 public:
  // Parses argv[first..argc); on a usage error prints it and returns nothing. operand names the
  // positional argument (at most one) in the message when it is missing.
  static std::optional<Args> parse(int argc, char** argv, int first,
                                   std::span<const OptionSpec> options, std::size_t positionals,
                                   std::string_view operand);

  bool has(std::string_view name) const { return values_.count(std::string(name)) != 0; }
  // The value of an option that was given, or nothing.
  std::optional<std::string> value(std::string_view name) const;
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> positional_;
};

// Reads a decimal option within [low, high]; prints a usage error when it is absent or out of
// range.
std::optional<long> number_option(const Args& args, std::string_view name, long low, long high);

// The lines of text without their "\n"; a final "\n" ends the last line rather than starting one.
std::vector<std::string_view> split_lines(std::string_view text);

std::string to_hex(std::span<const std::uint8_t> bytes);
// Accepts an even number of hex digits (either case) and nothing else.
std::optional<Bytes> from_hex(std::string_view text);
// A tag as kzr writes it: exactly 32 lower-case hex digits (16 bytes).
std::optional<Bytes> parse_tag(std::string_view text);

// Reads a fixed-size hex option such as --rid or --timestamp; prints a usage error on failure.
std::optional<Bytes> hex_option(std::string_view option, std::string_view text, std::size_t size);

// PKCS #7 to a whole number of 16-byte blocks; unpad refuses anything but exact padding, in time
// that does not depend on the padding's value.
Bytes pkcs7_pad(std::span<const std::uint8_t> data);
bool pkcs7_unpad(Bytes& data);

// Fills buf from the operating system's source (getrandom, BCryptGenRandom); false if it fails.
bool os_random(std::span<std::uint8_t> buf);
// Keys the library's generator with fresh operating-system bytes, so the next challenge cannot be
// predicted from its timestamp.
bool seed_generator();

// The current UTC time as seven BCD bytes: YYYY MM DD hh mm ss (e.g. 20 26 05 12 10 30 00).
Bytes current_timestamp();

// Reads all of fd up to limit bytes; false on a read error or when the input is longer.
enum class ReadAll { kOk, kError, kTooLong };
ReadAll read_all(int fd, std::size_t limit, SecretBytes& out);
bool write_all(int fd, std::span<const std::uint8_t> bytes);

// The master key file: two lines of 32 hex digits, the master key then the master IV. Prints the
// problem and returns false; the file's contents are never printed.
struct MasterSettings {
  SecretBytes key{16};
  SecretBytes iv{16};
};
// path comes from --master-file, else from the file named by KZR_MASTER_FILE.
inline constexpr const char* kMasterFileEnv = "KZR_MASTER_FILE";
// Key files are refused unless they are the user's own regular files closed to group and
// others; each of these returns an exit code.
int load_master(const Args& args, MasterSettings& out);
// Loads the settings into master and hands them to the library with auth_set_master.
int install_master(const Args& args, MasterSettings& master);

// An AES key file: one line of 32, 48 or 64 hex digits.
int load_aes_key(const std::string& path, SecretBytes& key);

// Turns core dumps off for a process that is about to hold a key.
void keep_out_of_core_dumps();

// A file that replaces its target only when committed. Without a commit nothing of it stays and
// the target is as it was; commit syncs it and moves it over the target in one step. On POSIX it
// is a new file without a name in the target's folder (O_TMPFILE, mode 0600) where the file
// system allows, else a named one beside the target (O_CREAT | O_EXCL | O_NOFOLLOW) that SIGHUP,
// SIGINT and SIGTERM remove; commit links or renames it and syncs the folder. On Windows it is a
// named file beside the target, private to the user and deleted when the process ends however it
// ends, until commit moves it with MoveFileExW. One named file at a time.
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Each returns an exit code and has printed the problem when it is not kExitOk.
  int create(const std::string& target);
  int write(std::span<const std::uint8_t> bytes);
  // Without replace an existing target is kept and the commit fails.
  int commit(bool replace = true);

 private:
  std::string target_;
  std::string temp_;  // the named file, if the file has a name
  int fd_ = -1;
};

// The library's bare text of data padded with PKCS #7, as certificate data for the peer rid
// (kind 'D') or as user information (kind 'U', rid unused), and the way back, which refuses
// anything but canonical Base64 and exact padding. Each returns the library's result code.
unsigned seal_bare(std::span<const std::uint8_t> rid, char kind, std::span<const std::uint8_t> data,
                   std::string& text);
unsigned open_bare(std::span<const std::uint8_t> rid, char kind, std::string_view text,
                   Bytes& data);
// open_bare's result for text that is not canonical Base64 or whose padding is wrong.
inline constexpr unsigned kBadText = 0x100;

// The name of an authentication-layer result code, e.g. "AUTH_ERR_MISMATCH".
std::string result_name(unsigned result);

}  // namespace cli

#endif
