// kzr protect, unprotect, aes, random and keygen: one-shot data commands on stdin and stdout.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "commands.h"
#include "constant_time.h"
#include "kzr.h"
#include "mac.h"
#include "os.h"

namespace cli {

namespace {

// 16777216 bytes. run_protect applies it as it stands, run_unprotect scales it up for the longer
// Base64 form, and run_aes allows four times as much, 64 MiB. The help texts below quote these
// limits in words, so change them together.
constexpr std::size_t kMaxInput = 16 << 20;

// Reads stdin whole, refusing more than limit bytes.
int read_stdin(std::size_t limit, SecretBytes& data) {
  // Each outcome that is not kOk has been reported by the time this returns, so callers only pass
  // the code on. The error case leaves the switch so that the errno message also ends the path the
  // compiler sees after it.
  switch (read_all(STDIN_FILENO, limit, data)) {
    case ReadAll::kOk:
      return kExitOk;
    case ReadAll::kTooLong:
      // The shift rounds down to whole MiB: the 22369748-byte limit in run_unprotect is reported
      // as 21 MiB.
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

// Five characters that run_protect writes and run_unprotect requires. The tag covers them too, so
// the prefix can't be swapped without failing the check.
constexpr std::string_view kProtectPrefix = "kzr1.";
// The label goes into the key derivation, so changing it gives another tag key and makes every
// text written before unreadable to run_unprotect.
constexpr std::string_view kProtectLabel = "kzr protect mac";
// One message for all bad texts, so the output doesn't tell a wrong tag from a wrong format or
// wrong padding.
constexpr std::string_view kNotProtected =
    "input is not a text that kzr protect wrote under these master settings, or it was altered";

// The tag key of protected texts: the KDF under the master key, context the master IV.
std::unique_ptr<AesKey> protect_key(const MasterSettings& master) {
  SecretBytes key(16);
  // The fixed-extent span takes 16 bytes from the pointer without checking, so master.key must
  // hold at least that many; MasterSettings creates it with 16.
  const AesKey prf(std::span<const std::uint8_t, 16>(master.key.data(), 16));
  // A null result means the derivation failed. Nothing is printed here, so both callers test the
  // pointer before they use it and report the failure themselves.
  if (!kdf_counter_cmac(prf, kProtectLabel, master.iv.view(), {key.data(), 16})) return nullptr;
  return std::make_unique<AesKey>(std::span<const std::uint8_t, 16>(key.data(), 16));
}

bool protect_tag(const AesKey& key, std::string_view text, Block& tag) {
  return cmac(key, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, tag);
}

// The library's user-information text of data padded with PKCS #7.
std::optional<std::string> user_info_text(std::span<const std::uint8_t> data) {
  std::string text;
  if (const unsigned result = seal_bare({}, 'U', data, text); result != AUTH_OK) {
    // The code from fail is dropped because this function returns text, not an exit code. An empty
    // result therefore means the problem is already on stderr, and callers must not report it
    // again.
    fail(kExitFailed, "encryptUserInfo returned " + result_name(result));
    return std::nullopt;
  }
  return text;
}

// Reads a user-information text back and strips its padding; nothing for any bad text.
std::optional<Bytes> user_info_data(std::string_view text) {
  Bytes data;
  // All result codes collapse into an empty optional, which leaves run_unprotect nothing to tell
  // bad Base64 from bad padding by.
  if (open_bare({}, 'U', text, data) != AUTH_OK) return std::nullopt;
  return data;
}

int run_protect(const Args& args) {
  MasterSettings master;
  // The settings must be installed before any sealing: user_info_text takes no key and relies on
  // the library holding them, while protect_key reads the local copy in master.
  if (const int rc = install_master(args, master); rc != kExitOk) return rc;
  SecretBytes input;
  if (const int rc = read_stdin(kMaxInput, input); rc != kExitOk) return rc;
  std::optional<std::string> out;
  if (args.has("raw")) {
    out = user_info_text(input.view());
  } else {
    // A random first block makes every text of the same data different.
    SecretBytes plain(16 + input.size());
    if (!os_random({plain.data(), 16})) {
      return fail(kExitFailed, "cannot read the operating system's randomness");
    }
    // An empty input may have a null data pointer, which memcpy must not be given even for zero
    // bytes. The plaintext is then just the 16 random bytes.
    if (input.size() != 0) std::memcpy(plain.data() + 16, input.data(), input.size());
    const std::unique_ptr<AesKey> key = protect_key(master);
    const std::optional<std::string> text = user_info_text(plain.view());
    Block tag{};
    if (!text) return kExitFailed;
    out = std::string(kProtectPrefix) + *text;
    // At this point out holds the prefix and the text but neither the dot nor the tag, exactly the
    // range run_unprotect checks. The null test comes first because the next operand dereferences
    // key.
    if (!key || !protect_tag(*key, *out, tag)) return fail(kExitFailed, "cannot compute the tag");
    *out += "." + to_hex(tag);
  }
  // Only the raw branch can arrive here empty, and user_info_text has already printed the reason.
  if (!out) return kExitFailed;
  *out += "\n";
  return write_stdout({reinterpret_cast<const std::uint8_t*>(out->data()), out->size()});
}

int run_unprotect(const Args& args) {
  MasterSettings master;
  if (const int rc = install_master(args, master); rc != kExitOk) return rc;
  SecretBytes input;
  // Base64 turns 3 bytes into 4 characters, and the extra 128 leaves room for the rest. The
  // largest input, 16777216 bytes, becomes 16777248 with the random block and padding, or 22369664
  // characters; prefix, dot, tag and newline add 39, which stays below the limit of 22369748.
  if (const int rc = read_stdin(kMaxInput / 3 * 4 + 128, input); rc != kExitOk) return rc;
  std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  // Drops the one newline that run_protect adds. Other trailing characters, such as a second
  // newline or a carriage return, stay in the text and make it fail. The view points into input,
  // which must outlive it.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::optional<Bytes> data;
  // The tagged form ends in a dot and 32 hex digits, 33 characters in all. In a text of 100
  // characters the dot is at index 67, the tag at 68 to 99, and the tagged part is 0 to 66. The
  // size test needs at least one character between prefix and dot, and keeps the subtractions from
  // wrapping.
  if (args.has("raw")) {
    data = user_info_data(text);
  } else if (text.starts_with(kProtectPrefix) && text.size() > kProtectPrefix.size() + 33 &&
             text[text.size() - 33] == '.') {
    // The tag is checked before anything is decrypted, so bad texts all fail alike.
    const std::string_view tagged = text.substr(0, text.size() - 33);
    const std::optional<Bytes> tag = parse_tag(text.substr(text.size() - 32));
    const std::unique_ptr<AesKey> key = protect_key(master);
    Block expected{};
    // The order matters: tag and key are tested before they are dereferenced, and expected is
    // filled before it is compared. If any step fails, data stays empty and the common message
    // below applies.
    if (tag && key && protect_tag(*key, tagged, expected) && ct_equal(expected, *tag)) {
      data = user_info_data(tagged.substr(kProtectPrefix.size()));
      // Erasing 16 bytes from a shorter vector would be undefined. Exactly 16 is valid: it is what
      // protecting an empty input gives, and the result is empty output with status 0.
      if (data && data->size() >= 16) {
        data->erase(data->begin(), data->begin() + 16);
      } else {
        data.reset();
      }
    }
  }
  if (!data) return fail(kExitFailed, kNotProtected);
  const int rc = write_stdout(*data);
  explicit_bzero(data->data(), data->size());
  return rc;
}

int run_aes(const Args& args) {
  // Indexing is valid because kAesCommand asks for one positional argument. The command line is
  // checked in full before the key file or stdin is read.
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
  // True in both wrong cases, cbc without an IV and ecb with one. Past this point iv_text has a
  // value exactly when cbc is set, so it can be dereferenced below.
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
  // ECB passes a null IV and mode 0, CBC the 16-byte IV and mode 1. The key length is given in
  // bytes: 16, 24 or 32.
  if (AesCtxIni(&ctx, cbc ? iv.data() : nullptr, key.data(), static_cast<unsigned>(key.size()),
                cbc ? 1 : 0) != 0) {
    return fail(kExitFailed, "AesCtxIni refused the key");
  }
  // From here on failures set rc instead of returning, so that both directions reach the wipe of
  // ctx at the end.
  int rc = kExitOk;
  if (direction == "enc") {
    // Padding adds 1 to 16 bytes, never none: 16 bytes of input become 32, and empty input becomes
    // one full block. The buffer is then encrypted in place.
    Bytes data = pkcs7_pad(input.view());
    // The 64 MiB input limit keeps the padded length at 67108880 at most, so it fits both the
    // unsigned argument and the int it is compared with.
    const auto n = static_cast<unsigned>(data.size());
    if (AesEncrypt(&ctx, data.data(), data.data(), n) != static_cast<int>(n)) {
      rc = fail(kExitFailed, "AesEncrypt failed");
    } else {
      rc = write_stdout(data);
    }
    // Bytes doesn't wipe itself, and after a failed AesEncrypt this buffer may still hold
    // plaintext.
    explicit_bzero(data.data(), data.size());
  } else if (input.size() == 0 || input.size() % 16 != 0) {
    // Empty input is refused as well, since encrypting even no data yields one 16-byte block.
    rc = fail(kExitFailed, "input is not a whole number of 16-byte blocks");
  } else {
    Bytes data(input.size());
    const auto n = static_cast<unsigned>(data.size());
    if (AesDecrypt(&ctx, input.data(), data.data(), n) != static_cast<int>(n)) {
      rc = fail(kExitFailed, "AesDecrypt failed");
    } else if (!pkcs7_unpad(data)) {
      // The padding is checked before anything goes to stdout, so a refused input leaves no
      // partial plaintext there.
      rc = fail(kExitFailed, "bad padding: wrong key or IV, or altered input");
    } else {
      rc = write_stdout(data);
    }
    explicit_bzero(data.data(), data.size());
  }
  // The context was set up from the key. explicit_bzero is used because a plain memset just before
  // the end of a variable's life may be optimized away.
  explicit_bzero(&ctx, sizeof ctx);
  return rc;
}

int run_random(const Args& args) {
  const std::optional<long> count = number_option(args, "bytes", 1, 1 << 20);
  if (!count) return kExitUsage;
  // Seeding must come before the first draw below, which takes its octets from the library's
  // generator.
  if (!seed_generator()) return fail(kExitFailed, "cannot read the operating system's randomness");
  // Octet draws continue one keystream; a bulk draw would restart it from the timestamp.
  Bytes bytes(static_cast<std::size_t>(*count));
  for (std::uint8_t& b : bytes) b = prng_get_octet();
  // Two digits per byte, so the largest request, 1048576 bytes, gives a line of 2097152 digits and
  // a newline.
  std::string line = to_hex(bytes);
  line.push_back('\n');
  return write_stdout({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
}

int run_keygen(const Args& args) {
  const std::string& path = args.positional()[0];
  std::size_t key_bytes = 0;  // 0: a master key file
  if (const std::optional<std::string> bits = args.value("aes")) {
    // Only these three exact strings pass, so std::stoi below cannot throw, and key_bytes becomes
    // 16, 24 or 32 and never the 0 that stands for a master key file.
    if (*bits != "128" && *bits != "192" && *bits != "256") {
      return fail(kExitUsage, "--aes needs 128, 192 or 256");
    }
    key_bytes = static_cast<std::size_t>(std::stoi(*bits) / 8);
  }
  // An early refusal before any key is made. The commit below gets the same force choice, so a
  // file that appears in between is kept too.
  if (!args.has("force") && path_kind(path) != PathKind::kMissing) {
    return fail(kExitFailed, path + " exists; pass --force to replace it");
  }
  keep_out_of_core_dumps();
  // A master file draws key and IV together as 32 bytes: bytes 0 to 15 become the first line, 16
  // to 31 the second.
  SecretBytes key(key_bytes == 0 ? 32 : key_bytes);
  if (!os_random({key.data(), key.size()})) {
    return fail(kExitFailed, "cannot read the operating system's randomness");
  }
  std::string text = key_bytes == 0
                         ? to_hex({key.data(), 16}) + "\n" + to_hex({key.data() + 16, 16}) + "\n"
                         : to_hex(key.view()) + "\n";
  // The old key stays until the new one is safely on disk; a link is replaced, never followed.
  AtomicFile file;
  // Each step runs only if the one before succeeded. After a failure, file goes out of scope
  // uncommitted and the target stays as it was.
  int rc = file.create(path);
  if (rc == kExitOk)
    rc = file.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (rc == kExitOk) rc = file.commit(args.has("force"));
  // The string holds the key as hex and has no wiping destructor, so it is cleared whether or not
  // the file was written.
  explicit_bzero(text.data(), text.size());
  return rc;
}

// Shared by protect and unprotect, so an option added here is accepted by both. The flag tells
// whether the option takes a value.
constexpr OptionSpec kProtectOptions[] = {{"master-file", true}, {"raw", false}};
// The table only says what is accepted; which options are required, and that iv goes with cbc
// alone, is checked in run_aes.
constexpr OptionSpec kAesOptions[] = {{"mode", true}, {"key-file", true}, {"iv", true}};
constexpr OptionSpec kRandomOptions[] = {{"bytes", true}};
constexpr OptionSpec kKeygenOptions[] = {{"aes", true}, {"force", false}};

}  // namespace

const Command kProtectCommand{"protect",
                              "protect user information (stdin) as one tagged line (stdout)",
                              R"(usage: kzr protect [--master-file F] [--raw] < data > text

Protects the data on stdin under the master settings and writes one line:
"kzr1." + the encryptUserInfo text of 16 random bytes, the data and PKCS #7 padding + "."
+ a CMAC tag over everything before it (32 hex digits), so each text differs and any
change to it is detected by kzr unprotect.

  --master-file F    the master key file (default: the file named by KZR_MASTER_FILE); it
                     must be yours and closed to others (chmod 600 F)
  --raw              write the library's bare text: encryptUserInfo of the data padded
                     with PKCS #7, as another host of the library reads it. UNAUTHENTICATED:
                     equal data give equal texts, and a changed text is not detected

Exit status: 0 ok, 1 refused input (over 16 MiB) or a bad key file, 2 usage.
)",
                              kProtectOptions,
                              0,
                              run_protect};

const Command kUnprotectCommand{"unprotect",
                                "read back a line written by kzr protect",
                                R"(usage: kzr unprotect [--master-file F] [--raw] < text > data

Reads one line written by kzr protect from stdin, checks its tag before anything is
decrypted, reads it back with decryptUserInfo and writes the data. Every bad text gets
the same message and status, whatever is wrong with it.

  --master-file F    the master key file (default: the file named by KZR_MASTER_FILE); it
                     must be yours and closed to others (chmod 600 F)
  --raw              read the library's bare text (as kzr protect --raw writes it).
                     UNAUTHENTICATED: an altered text may give altered data, and whether
                     the padding of a forged text was right shows in the exit status

Exit status: 0 ok, 1 a text that kzr protect did not write under these master settings
(or that was altered), or a bad key file, 2 usage.
)",
                                kProtectOptions,
                                0,
                                run_unprotect};

// The count of 1 is what lets run_aes read its first positional argument, and the last field names
// that argument in the message when it is missing.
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
    run_aes,
    "enc or dec"};

// The range in the help text repeats the bounds given to number_option in run_random, where 1 <<
// 20 is 1048576.
const Command kRandomCommand{
    "random",
    "draw bytes from the library's generator, seeded by the operating system",
    R"(usage: kzr random --bytes N

Seeds the library's generator with prng_seed_bytes from the operating system (getrandom(),
BCryptGenRandom on Windows), then draws N octets with prng_get_octet and writes them as one
line of hex.

  --bytes N   how many bytes, 1 to 1048576

Exit status: 0 ok, 1 no randomness from the operating system, 2 usage.
)",
    kRandomOptions,
    0,
    run_random};

// run_keygen relies on the single positional argument for its path.
const Command kKeygenCommand{"keygen",
                             "create a master key file (or an AES key file) with mode 0600",
                             R"(usage: kzr keygen [--aes 128|192|256] [--force] FILE

Creates FILE with mode 0600 holding fresh random bytes as hex lines: by default a master
key file (the master key, then the master IV, 32 hex digits each), with --aes an AES key
file for kzr aes (one line). The key is never printed.

  --aes BITS   write an AES key of 128, 192 or 256 bits instead
  --force      replace an existing FILE (a link is replaced, never followed)

The key is written to a new file in FILE's folder, synced to disk, and then renamed over
FILE, so a full disk or an interrupted run leaves the old key as it was and no other file.

Exit status: 0 ok, 1 FILE exists or cannot be written, 2 usage.
)",
                             kKeygenOptions,
                             1,
                             run_keygen,
                             "FILE"};

}  // namespace cli
