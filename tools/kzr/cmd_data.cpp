// kzr protect, unprotect, aes, random and keygen: one-shot data commands on stdin and stdout.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "commands.h"
#include "kzr.h"

namespace cli {

namespace {

constexpr std::size_t kMaxInput = 16 << 20;

// Reads stdin whole, refusing more than limit bytes.
int read_stdin(std::size_t limit, SecretBytes& data) {
  switch (read_all(STDIN_FILENO, limit, data)) {
    case ReadAll::kOk:
      return kExitOk;
    case ReadAll::kTooLong:
      return fail(kExitFailed, "input is longer than " + std::to_string(limit >> 20) + " MiB");
    case ReadAll::kError:
      break;
  }
  return fail(kExitFailed, std::string("cannot read the input: ") + std::strerror(errno));
}

int write_stdout(std::span<const std::uint8_t> data) {
  if (write_all(STDOUT_FILENO, data)) return kExitOk;
  return fail(kExitFailed, std::string("cannot write the output: ") + std::strerror(errno));
}

int run_protect(const Args& args) {
  if (const int rc = install_master(args); rc != kExitOk) return rc;
  SecretBytes input;
  if (const int rc = read_stdin(kMaxInput, input); rc != kExitOk) return rc;
  Bytes padded = pkcs7_pad(input.view());
  Bytes text(4 * ((padded.size() + 2) / 3) + 1);
  int len = 0;
  const unsigned result =
      encryptUserInfo(padded.data(), static_cast<int>(padded.size()), text.data(), &len);
  explicit_bzero(padded.data(), padded.size());
  if (result != AUTH_OK) {
    return fail(kExitFailed, "encryptUserInfo returned " + result_name(result));
  }
  text.resize(static_cast<std::size_t>(len));
  text.push_back('\n');
  return write_stdout(text);
}

int run_unprotect(const Args& args) {
  if (const int rc = install_master(args); rc != kExitOk) return rc;
  SecretBytes input;
  if (const int rc = read_stdin(kMaxInput / 3 * 4 + 64, input); rc != kExitOk) return rc;
  std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!is_canonical_base64(text)) {
    return fail(kExitFailed, "input is not one line of Base64 text as kzr protect writes it");
  }
  Bytes data(text.size() / 4 * 3);
  int len = 0;
  const unsigned result = decryptUserInfo(reinterpret_cast<const std::uint8_t*>(text.data()),
                                          static_cast<int>(text.size()), data.data(), &len);
  if (result != AUTH_OK) {
    return fail(kExitFailed, "decryptUserInfo returned " + result_name(result));
  }
  data.resize(static_cast<std::size_t>(len));
  if (!pkcs7_unpad(data)) {
    return fail(kExitFailed,
                "bad padding: the text was altered or made under other master settings");
  }
  const int rc = write_stdout(data);
  explicit_bzero(data.data(), data.size());
  return rc;
}

int run_aes(const Args& args) {
  const std::string& direction = args.positional()[0];
  if (direction != "enc" && direction != "dec") {
    return fail(kExitUsage, "the first argument is enc or dec, not '" + direction + "'");
  }
  const std::optional<std::string> mode = args.value("mode");
  if (!mode || (*mode != "ecb" && *mode != "cbc")) {
    return fail(kExitUsage, "--mode ecb or --mode cbc is required");
  }
  const bool cbc = *mode == "cbc";
  const std::optional<std::string> iv_text = args.value("iv");
  if (cbc != iv_text.has_value()) {
    return fail(kExitUsage,
                cbc ? "--mode cbc needs --iv HEX (32 hex digits)" : "--mode ecb takes no --iv");
  }
  Bytes iv;
  if (cbc) {
    std::optional<Bytes> parsed = hex_option("iv", *iv_text, 16);
    if (!parsed) return kExitUsage;
    iv = std::move(*parsed);
  }
  const std::optional<std::string> key_file = args.value("key-file");
  if (!key_file) {
    return fail(kExitUsage, "--key-file F is required (create one with 'kzr keygen --aes 128 F')");
  }
  SecretBytes key;
  if (const int rc = load_aes_key(*key_file, key); rc != kExitOk) return rc;

  SecretBytes input;
  if (const int rc = read_stdin(kMaxInput * 4, input); rc != kExitOk) return rc;
  AesCtx ctx{};
  if (AesCtxIni(&ctx, cbc ? iv.data() : nullptr, key.data(), static_cast<unsigned>(key.size()),
                cbc ? 1 : 0) != 0) {
    return fail(kExitFailed, "AesCtxIni refused the key");
  }
  int rc = kExitOk;
  if (direction == "enc") {
    Bytes data = pkcs7_pad(input.view());
    const auto n = static_cast<unsigned>(data.size());
    if (AesEncrypt(&ctx, data.data(), data.data(), n) != static_cast<int>(n)) {
      rc = fail(kExitFailed, "AesEncrypt failed");
    } else {
      rc = write_stdout(data);
    }
    explicit_bzero(data.data(), data.size());
  } else if (input.size() == 0 || input.size() % 16 != 0) {
    rc = fail(kExitFailed, "input is not a whole number of 16-byte blocks");
  } else {
    Bytes data(input.size());
    const auto n = static_cast<unsigned>(data.size());
    if (AesDecrypt(&ctx, input.data(), data.data(), n) != static_cast<int>(n)) {
      rc = fail(kExitFailed, "AesDecrypt failed");
    } else if (!pkcs7_unpad(data)) {
      rc = fail(kExitFailed, "bad padding: wrong key or IV, or altered input");
    } else {
      rc = write_stdout(data);
    }
    explicit_bzero(data.data(), data.size());
  }
  explicit_bzero(&ctx, sizeof ctx);
  return rc;
}

int run_random(const Args& args) {
  const std::optional<long> count = number_option(args, "bytes", 1, 1 << 20);
  if (!count) return kExitUsage;
  if (!seed_generator()) return fail(kExitFailed, "cannot read the operating system's randomness");
  // Octet draws continue one keystream; a bulk draw would restart it from the timestamp.
  Bytes bytes(static_cast<std::size_t>(*count));
  for (std::uint8_t& b : bytes) b = prng_get_octet();
  std::string line = to_hex(bytes);
  line.push_back('\n');
  return write_all(STDOUT_FILENO, line) ? kExitOk : fail(kExitFailed, "cannot write the output");
}

int run_keygen(const Args& args) {
  const std::string& path = args.positional()[0];
  std::size_t key_bytes = 0;  // 0: a master key file
  if (args.has("aes")) {
    const std::optional<long> bits = number_option(args, "aes", 128, 256);
    if (!bits || (*bits != 128 && *bits != 192 && *bits != 256)) {
      if (bits) fail(kExitUsage, "--aes needs 128, 192 or 256");
      return kExitUsage;
    }
    key_bytes = static_cast<std::size_t>(*bits / 8);
  }
  SecretBytes key(key_bytes == 0 ? 32 : key_bytes);
  if (!os_random({key.data(), key.size()})) {
    return fail(kExitFailed, "cannot read the operating system's randomness");
  }
  std::string text = key_bytes == 0
                         ? to_hex({key.data(), 16}) + "\n" + to_hex({key.data() + 16, 16}) + "\n"
                         : to_hex(key.view()) + "\n";

  // O_EXCL: never write through an existing file or link; a forced run replaces it with a new one.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  int fd = open(path.c_str(), flags, 0600);
  if (fd < 0 && errno == EEXIST && args.has("force") && unlink(path.c_str()) == 0) {
    fd = open(path.c_str(), flags, 0600);
  }
  int rc = kExitOk;
  if (fd < 0) {
    rc = errno == EEXIST ? fail(kExitFailed, path + " exists; pass --force to replace it")
                         : fail(kExitFailed, "cannot create " + path + ": " + std::strerror(errno));
  } else {
    const bool written = fchmod(fd, 0600) == 0 && write_all(fd, text) && fsync(fd) == 0;
    if (close(fd) != 0 || !written) {
      unlink(path.c_str());
      rc = fail(kExitFailed, "cannot write " + path + ": " + std::strerror(errno));
    }
  }
  explicit_bzero(text.data(), text.size());
  return rc;
}

constexpr OptionSpec kMasterOptions[] = {{"master-file", true}};
constexpr OptionSpec kAesOptions[] = {{"mode", true}, {"key-file", true}, {"iv", true}};
constexpr OptionSpec kRandomOptions[] = {{"bytes", true}};
constexpr OptionSpec kKeygenOptions[] = {{"aes", true}, {"force", false}};

}  // namespace

const Command kProtectCommand{"protect",
                              "protect user information (stdin) as one Base64 line (stdout)",
                              R"(usage: kzr protect [--master-file F] < data > text

Pads the data on stdin with PKCS #7 to whole 16-byte blocks and protects it with
encryptUserInfo under the master settings; writes one line of Base64 text.

  --master-file F    the master key file (default: the file named by KZR_MASTER_FILE)

Exit status: 0 ok, 1 refused input (over 16 MiB) or a bad key file, 2 usage.
)",
                              kMasterOptions,
                              0,
                              run_protect};

const Command kUnprotectCommand{"unprotect",
                                "read back a line written by kzr protect",
                                R"(usage: kzr unprotect [--master-file F] < text > data

Reads one line of Base64 text from stdin, reads it back with decryptUserInfo and strips
the PKCS #7 padding, which must be exact; writes the data.

  --master-file F    the master key file (default: the file named by KZR_MASTER_FILE)

Exit status: 0 ok, 1 the text is not Base64, its padding is wrong (altered text or other
master settings) or the key file is bad, 2 usage.
)",
                                kMasterOptions,
                                0,
                                run_unprotect};

const Command kAesCommand{
    "aes",
    "AES encryption and decryption of stdin (ECB or CBC, PKCS #7 padding)",
    R"(usage: kzr aes enc|dec --mode ecb|cbc --key-file F [--iv HEX] < input > output

Encrypts or decrypts stdin with AES through AesCtxIni, AesEncrypt and AesDecrypt. The
data is padded with PKCS #7 before encryption; after decryption the padding must be
exact. Output matches 'openssl enc -aes-128-cbc -K KEY -iv IV' (and -ecb, 192, 256).

  --mode ecb|cbc   chaining
  --key-file F     one line of 32, 48 or 64 hex digits (AES-128, -192, -256); create one
                   with 'kzr keygen --aes 128 F'
  --iv HEX         the CBC IV, 32 hex digits (required with cbc, refused with ecb)

Exit status: 0 ok, 1 a bad key file, input that is not whole blocks or has wrong padding,
or input over 64 MiB, 2 usage.
)",
    kAesOptions,
    1,
    run_aes};

const Command kRandomCommand{
    "random",
    "draw bytes from the library's generator, seeded by the operating system",
    R"(usage: kzr random --bytes N

Seeds the library's generator with prng_seed_bytes from getrandom(), then draws N octets
with prng_get_octet and writes them as one line of hex.

  --bytes N   how many bytes, 1 to 1048576

Exit status: 0 ok, 1 no randomness from the operating system, 2 usage.
)",
    kRandomOptions,
    0,
    run_random};

const Command kKeygenCommand{"keygen",
                             "create a master key file (or an AES key file) with mode 0600",
                             R"(usage: kzr keygen [--aes 128|192|256] [--force] FILE

Creates FILE with mode 0600 holding fresh random bytes as hex lines: by default a master
key file (the master key, then the master IV, 32 hex digits each), with --aes an AES key
file for kzr aes (one line). The key is never printed.

  --aes BITS   write an AES key of 128, 192 or 256 bits instead
  --force      replace an existing FILE (by a new file, never by writing through it)

Exit status: 0 ok, 1 FILE exists or cannot be written, 2 usage.
)",
                             kKeygenOptions,
                             1,
                             run_keygen};

}  // namespace cli
