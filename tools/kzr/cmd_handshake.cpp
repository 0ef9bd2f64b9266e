// kzr demo, kzr initiate and kzr respond: the handshake between two processes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "commands.h"
#include "exchange.h"
#include "kzr.h"
#ifndef _WIN32
#include "net.h"
#endif
#include "os.h"

namespace cli {

namespace {

// Runs one side of the handshake over stdin and stdout or a TCP socket, or both sides as two
// processes joined by pipes. A peer run parses options, installs the master settings, opens a
// LineChannel, runs the handshake, derives a LineAuth from the agreed timestamp and then exchanges
// protected lines. Functions hand exit codes upwards, and the first one other than kExitOk stops
// the steps after it. The two roles must mirror each other: the initiator sends its lines first
// while the responder receives first. The library looks up its key by RID, so releaseKey comes
// only after the last protected line.
constexpr int kDefaultTimeoutS = 30;
// Serves both kzr respond without --max-skew and the responder of kzr demo.
constexpr long kDefaultMaxSkewS = 300;
constexpr std::uint8_t kDemoRid[3] = {0x00, 0x00, 0x01};
// Both demo processes use this constant: the initiator sends it and the responder compares what it
// reads back with its own copy.
constexpr std::string_view kDemoCertData = "CN=demo peer 000001, O=Example Org, serial 0x2a";
constexpr std::string_view kDemoUserInfo = "user=alice; role=operator";
// Both sides protect this and compare the texts: equal texts mean equal session keys, and the key
// itself never leaves either process.
constexpr std::string_view kProbe = "kzr session key probe";

Bytes bytes_from(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Copies the bytes as they are, without escaping, which suits the printable demo texts it is used
// for.
std::string quoted(const Bytes& data) {
  return "\"" + std::string(data.begin(), data.end()) + "\"";
}

// The settings common to initiate and respond.
struct PeerOptions {
  // Exactly 3 bytes once parse_peer_options has succeeded. releaseKey receives only the pointer,
  // so the length has to be right by then.
  Bytes rid;
  // In seconds, from 1 to 3600. run_peer multiplies it by 1000 for the channel, and the largest
  // result, 3,600,000, still fits an int.
  int timeout_s = kDefaultTimeoutS;
  // Filled completely before the peer is contacted, so an unreadable file or an overlong line
  // fails without starting a handshake.
  std::vector<Item> to_send;
  // Empty without --recv; received lines are then dropped and the commit step succeeds at once.
  std::optional<AtomicFile> recv;
  bool verbose = false;
  bool quiet = false;
};

// Each line of the file becomes one protected line of certificate data.
int read_send_file(const std::string& path, std::vector<Item>& items) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(kExitFailed, "cannot open " + path + ": " + std::strerror(errno));
  SecretBytes text;
  // 16 << 20 is 16,777,216 bytes. A larger file is an error and is not cut short, so no partial
  // list of lines is ever sent.
  const ReadAll got = read_all(fd, 16 << 20, text);
  // Closed before the result is examined, so that the failure path releases the descriptor too.
  close(fd);
  if (got != ReadAll::kOk) return fail(kExitFailed, "cannot read " + path + " (or over 16 MiB)");
  // The lines are views into text, which therefore has to stay alive and unchanged through the
  // loop; bytes_from makes the copy that outlives it.
  const std::string_view all(reinterpret_cast<const char*>(text.data()), text.size());
  for (const std::string_view line : split_lines(all)) {
    // The limit is inclusive: a line of exactly kMaxItem bytes is accepted.
    if (line.size() > kMaxItem) {
      return fail(kExitFailed, path + ": line " + std::to_string(items.size() + 1) +
                                   " is longer than " + std::to_string(kMaxItem) + " bytes");
    }
    // Kind 'D' marks certificate data; the demo also sends 'U' for user information.
    items.push_back(Item{'D', bytes_from(line)});
  }
  return kExitOk;
}

// The received lines go to a new file that replaces path only after the peer's END verified, so
// a failed run leaves what was there; a link is refused rather than replaced or followed.
int open_recv_file(const std::string& path, std::optional<AtomicFile>& out) {
  // Looked at before anything is created, so a refused path is left untouched. A path that is
  // neither a link nor of the kind kOther goes on to create.
  const PathKind kind = path_kind(path);
  if (kind == PathKind::kLink || kind == PathKind::kOther) {
    return fail(kExitFailed,
                "--recv " + path + " is " +
                    (kind == PathKind::kLink ? "a symbolic link" : "not a regular file") +
                    "; name a regular file or a new one");
  }
  // The AtomicFile is built inside out before create runs, so out holds a value even when create
  // fails. Callers must go by the returned code and not by whether out is set.
  return out.emplace().create(path);
}

// Goes from plain option values to files: a bad RID or timeout is reported before --send is read,
// and the new file for --recv is created last. Each failure returns at once and leaves out partly
// filled, so it may be used only after kExitOk.
int parse_peer_options(const Args& args, PeerOptions& out) {
  const std::optional<std::string> rid = args.value("rid");
  if (!rid) return fail(kExitUsage, "--rid HEX is required (3 bytes, e.g. --rid 000001)");
  // Three bytes are six hex digits: "000001" becomes 00 00 01.
  std::optional<Bytes> rid_bytes = hex_option("rid", *rid, 3);
  if (!rid_bytes) return kExitUsage;
  out.rid = std::move(*rid_bytes);
  out.verbose = args.has("verbose");
  out.quiet = args.has("quiet");
  if (args.has("timeout")) {
    const std::optional<long> seconds = number_option(args, "timeout", 1, 3600);
    if (!seconds) return kExitUsage;
    // The range asked for above, 1 to 3600, keeps this narrowing from losing anything.
    out.timeout_s = static_cast<int>(*seconds);
  }
  if (const std::optional<std::string> path = args.value("send")) {
    if (const int rc = read_send_file(*path, out.to_send); rc != kExitOk) return rc;
  }
  if (const std::optional<std::string> path = args.value("recv")) {
    if (const int rc = open_recv_file(*path, out.recv); rc != kExitOk) return rc;
  }
  return kExitOk;
}

// --max-skew SECONDS (default 300) or none.
int parse_max_skew(const Args& args, std::optional<long>& out) {
  // Set first, so that leaving the option out falls through both branches with 300 in place.
  out = kDefaultMaxSkewS;
  // An absent option compares unequal to "none". An empty result here means no limit, whereas in
  // the next branch it means a bad number, so only that branch tests for it.
  if (args.value("max-skew") == "none") {
    out.reset();
  } else if (args.has("max-skew")) {
    // The upper bound is ten years of 365 days, 315,360,000 seconds, which also fits a 32-bit
    // long.
    out = number_option(args, "max-skew", 0, 10L * 365 * 24 * 3600);
    if (!out) return kExitUsage;
  }
  return kExitOk;
}

// Adds the plural s for every number but one: "0 lines", "1 line", "2 lines".
std::string count_of(std::uint64_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// address: the responder's HOST:PORT, or nothing to speak over stdin and stdout.
int run_peer(const Args& args, bool initiator, const std::optional<std::string>& address) {
#ifdef _WIN32
  // Refused before the options are parsed, so no file is read or created for a run that cannot
  // connect.
  if (address) {
    return fail(kExitUsage,
                "not available on Windows: connecting over TCP needs POSIX sockets "
                "(kzr initiate speaks over stdin and stdout)");
  }
#endif
  PeerOptions options;
  if (const int rc = parse_peer_options(args, options); rc != kExitOk) return rc;
  // The initiator proposes this value. For the responder it is only a starting value:
  // run_responder takes the variable and leaves in it the timestamp that the key derivation below
  // uses.
  Bytes timestamp = current_timestamp();
  if (const std::optional<std::string> text = args.value("timestamp")) {
    // Seven bytes, that is 14 hex digits, two for each byte of the BCD form YYYYMMDDhhmmss.
    std::optional<Bytes> parsed = hex_option("timestamp", *text, 7);
    if (!parsed) return kExitUsage;
    timestamp = std::move(*parsed);
  }
  std::optional<long> max_skew_s;
  // Only the responder judges a timestamp it did not choose, so the limit is not parsed for an
  // initiator.
  if (!initiator) {
    if (const int rc = parse_max_skew(args, max_skew_s); rc != kExitOk) return rc;
  }
  // link below keeps a view of master.iv, so this object must be declared before it and outlive
  // it.
  MasterSettings master;
  // Done before connecting, so that a master file that cannot be used fails without the peer
  // seeing a connection.
  if (const int rc = install_master(args, master); rc != kExitOk) return rc;

  ignore_broken_pipes();  // a vanished peer shows up as a failed write instead
  // Stays -1 on stdin and stdout; the clean-up at the end closes a descriptor only if one was
  // opened here.
  int socket_fd = -1;
#ifndef _WIN32
  if (address) {
    std::string error;
    // The timeout is turned into milliseconds, so the default 30 becomes 30000. The same option
    // also bounds each wait on the channel.
    socket_fd = net::connect_to(*address, options.timeout_s * 1000, error);
    if (socket_fd < 0) return fail(kExitFailed, error);
  }
#endif
  // A socket serves both directions, so in_fd and out_fd are then the same descriptor and it must
  // be closed only once.
  const int in_fd = address ? socket_fd : STDIN_FILENO;
  const int out_fd = address ? socket_fd : STDOUT_FILENO;
  LineChannel channel(in_fd, out_fd, options.timeout_s * 1000);
  // The null member is the trace callback, which is filled in only for --verbose.
  Link link{channel, options.rid, master.iv.view(), nullptr, options.timeout_s};
  if (options.verbose) link.trace = [](const std::string& s) { report(s); };

  // Called for a received item. The line break that split_lines took off at the sender is put back
  // here, so the file has one line per item. Without --recv it returns success, so the lines are
  // still counted but not stored.
  const auto keep = [&](const Item& item) {
    if (!options.recv) return kExitOk;
    Bytes line = item.data;
    line.push_back('\n');
    const int rc = options.recv->write(line);
    explicit_bzero(line.data(), line.size());
    return rc;
  };
  // Kept apart from keep so that writing lines and replacing the target are separate steps. A
  // failed commit comes back as the exit code and makes the whole run fail.
  const auto commit = [&] { return options.recv ? options.recv->commit() : kExitOk; };
  // Over TCP the first line names the RID, since the server cannot know which peer is calling.
  // Over stdin and stdout both sides were given the RID as an option, and an extra line would come
  // where message 1 is expected.
  int rc = address ? send_line(link, "RID " + to_hex(options.rid)) : kExitOk;
  if (rc == kExitOk) {
    rc = initiator ? run_initiator(link, timestamp) : run_responder(link, max_skew_s, timestamp);
  }
  // Declared outside the block because the summary at the end reads its counters. It is non-null
  // whenever rc is still kExitOk after this step.
  std::unique_ptr<LineAuth> auth;
  if (rc == kExitOk) {
    // Must follow the handshake: for the responder, timestamp holds the agreed value only after
    // run_responder has succeeded.
    auth = LineAuth::derive(link, timestamp, initiator);
    if (!auth) rc = kExitFailed;
  }
  // The initiator sends and then receives; the other branch does the reverse. If both sides
  // received first, each would wait for the other until the timeout.
  if (rc == kExitOk && initiator) {
    rc = send_items(link, *auth, options.to_send);
    if (rc == kExitOk) rc = receive_items(link, *auth, keep, commit);
  } else if (rc == kExitOk) {
    rc = receive_items(link, *auth, keep, commit);
    if (rc == kExitOk) rc = send_items(link, *auth, options.to_send);
  }
  // Reached after success and after a failed handshake or exchange alike; the earlier returns all
  // come before the handshake begins.
  releaseKey(options.rid.data());
  if (socket_fd >= 0) close(socket_fd);
  // --quiet drops only this success line; the exit code is the same either way.
  if (rc == kExitOk && !options.quiet) {
    report("authenticated peer " + to_hex(options.rid) + "; " + count_of(auth->sent, "line") +
           " sent, " + std::to_string(auth->received) + " received");
  }
  return rc;
}

// Without --connect the value is empty and run_peer falls back to stdin and stdout.
int run_initiate(const Args& args) { return run_peer(args, true, args.value("connect")); }
// Index 0 relies on kConnectCommand asking for one positional argument.
int run_connect(const Args& args) { return run_peer(args, true, args.positional()[0]); }
int run_respond(const Args& args) { return run_peer(args, false, std::nullopt); }

// Prints one demo line for a role and flushes it, so the lines of the two processes come out in
// the order in which their messages travel.
void say(const char* role, const std::string& text) {
  // Both role names have nine letters, so padding to ten plus the space lines the texts up in one
  // column.
  std::printf("%-10s %s\n", role, text.c_str());
  std::fflush(stdout);
}

// The steps have to match demo_responder one for one: handshake, two protected items, then the
// probe. A step added on one side only leaves the other waiting for a line that does not come.
int demo_initiator(const Link& link, std::span<const std::uint8_t> timestamp) {
  if (const int rc = run_initiator(link, timestamp); rc != kExitOk) return rc;
  const std::unique_ptr<LineAuth> auth = LineAuth::derive(link, timestamp, true);
  if (!auth) return kExitFailed;
  // One item of each kind, so both ways of protecting data are exercised.
  const std::vector<Item> items = {{'D', bytes_from(kDemoCertData)},
                                   {'U', bytes_from(kDemoUserInfo)}};
  say("initiator", "protects certificate data " + quoted(items[0].data) + " and user information " +
                       quoted(items[1].data));
  if (const int rc = send_items(link, *auth, items); rc != kExitOk) return rc;

  std::string theirs;
  // Read only after send_items has finished, because the responder sends its probe after it has
  // received every item.
  if (const int rc = expect_line(link, "P", "the responder's probe text", theirs); rc != kExitOk) {
    return rc;
  }
  // Same kind and same plaintext as on the responder's side, so the key is what can make the two
  // texts differ.
  const std::optional<std::string> ours = protect_bare(link, 'D', bytes_from(kProbe));
  if (!ours) return kExitFailed;
  if (*ours != theirs) {
    return fail(kExitFailed, "the probe texts differ: the two sides hold different session keys");
  }
  say("initiator", "probe texts match: both sides hold the same session key");
  return kExitOk;
}

// Starts with an empty timestamp: run_responder fills it from the initiator's proposal, and
// LineAuth::derive then uses it.
int demo_responder(const Link& link) {
  Bytes timestamp;
  if (const int rc = run_responder(link, kDefaultMaxSkewS, timestamp); rc != kExitOk) return rc;
  const std::unique_ptr<LineAuth> auth = LineAuth::derive(link, timestamp, false);
  if (!auth) return kExitFailed;
  const auto check = [&](const Item& item) {
    // Every kind other than 'D' is taken for user information, so a third kind would need its own
    // case here.
    const bool cert = item.kind == 'D';
    const std::string_view expected = cert ? kDemoCertData : kDemoUserInfo;
    say("responder", std::string(cert ? "certificate data" : "user information") +
                         " read back: " + quoted(item.data));
    // Compares length and content against this process's own constant. The mismatch code goes back
    // through receive_items and ends the responder.
    if (item.data == bytes_from(expected)) return kExitOk;
    return fail(kExitFailed, "the data read back differs from the data sent");
  };
  // The demo stores nothing, so its commit step has nothing to do and just succeeds.
  if (const int rc = receive_items(link, *auth, check, [] { return kExitOk; }); rc != kExitOk) {
    return rc;
  }
  const std::optional<std::string> probe = protect_bare(link, 'D', bytes_from(kProbe));
  if (!probe) return kExitFailed;
  say("responder", "sends the text of its probe");
  // The "P" in front is the word demo_initiator waits for.
  return send_line(link, "P " + *probe);
}

// The responder's side of kzr demo, in a process of its own.
int demo_responder_process(std::span<const std::uint8_t> rid,
                           std::span<const std::uint8_t> master_iv, int in_fd, int out_fd) {
  // Both processes share one terminal, so the prefix shows which of them an error comes from.
  set_error_prefix("kzr demo (responder)");
  LineChannel channel(in_fd, out_fd, kDefaultTimeoutS * 1000);
  const Link link{channel, rid, master_iv, [](const std::string& s) { say("responder", s); },
                  kDefaultTimeoutS};
  int rc = demo_responder(link);
  releaseKey(rid.data());
  // Silently: the initiator writes to the same output and reports the failure once.
  if (rc == kExitOk && stdout_failed()) rc = kExitFailed;
  return rc;
}

#ifdef _WIN32
// The responder process that kzr demo starts on Windows, where nothing forks: the master settings
// come first on its pipe from the initiator.
int run_demo_responder(const std::string& pipes, const Bytes& rid) {
  // Comes before the master settings arrive in this process's memory.
  keep_out_of_core_dumps();
  SecretBytes master(32);
  int in_fd = -1;
  int out_fd = -1;
  // Fills the 32 bytes of master and both descriptors, so nothing below may run before it
  // succeeds.
  if (const int rc = join_demo_initiator(pipes, master, in_fd, out_fd); rc != kExitOk) return rc;
  if (auth_set_master(master.data(), master.data() + 16) != AUTH_OK) {
    return fail(kExitFailed, "the library refused the master settings");
  }
  return demo_responder_process(rid, {master.data() + 16, 16}, in_fd, out_fd);
}
#endif

int run_demo(const Args& args) {
  Bytes rid(std::begin(kDemoRid), std::end(kDemoRid));
  if (const std::optional<std::string> text = args.value("rid")) {
    std::optional<Bytes> parsed = hex_option("rid", *text, 3);
    if (!parsed) return kExitUsage;
    rid = std::move(*parsed);
  }
#ifdef _WIN32
  // Must branch off before the master settings are generated and the heading printed: the
  // responder gets its settings from the pipe, and the heading belongs to the initiator.
  if (const std::optional<std::string> pipes = args.value("responder-pipes")) {
    return run_demo_responder(*pipes, rid);
  }
#endif
  const Bytes timestamp = current_timestamp();
  keep_out_of_core_dumps();
  // The first 16 bytes are the master key and the last 16 the IV; auth_set_master and master_iv
  // below rely on this split.
  SecretBytes master(32);
  if (!os_random({master.data(), master.size()})) {
    return fail(kExitFailed, "cannot read the operating system's randomness");
  }
  if (auth_set_master(master.data(), master.data() + 16) != AUTH_OK) {
    return fail(kExitFailed, "the library refused the master settings");
  }
  // A view into master, used by both roles, so master must live until the responder has finished.
  const std::span<const std::uint8_t> master_iv(master.data() + 16, 16);
  // If the responder dies early, writing to it then fails with an error, and the clean-up below
  // still runs.
  ignore_broken_pipes();
  DemoProcess responder;
  if (const int rc = responder.open_pipes(); rc != kExitOk) return rc;
  std::printf("kzr demo: fresh random master key and IV, RID %s, derivation timestamp %s\n",
              to_hex(rid).c_str(), to_hex(timestamp).c_str());
  // Flushed before the second process starts: a forked child would inherit the buffered heading
  // and print it again.
  std::fflush(stdout);

  // The lambda is the responder's body where the process is forked. The RID and master settings
  // are passed as well because on Windows the new process receives the settings through its pipe.
  if (const int rc = responder.start(rid, master,
                                     [&](int in_fd, int out_fd) {
                                       return demo_responder_process(rid, master_iv, in_fd, out_fd);
                                     });
      rc != kExitOk) {
    return rc;
  }
  set_error_prefix("kzr demo (initiator)");
  int rc = kExitOk;
  {
    // The block ends the life of the channel before responder.finish() is called.
    LineChannel channel(responder.from_responder(), responder.to_responder(),
                        kDefaultTimeoutS * 1000);
    const Link link{channel, rid, master_iv, [](const std::string& s) { say("initiator", s); },
                    kDefaultTimeoutS};
    rc = demo_initiator(link, timestamp);
  }
  releaseKey(rid.data());
  // Called before rc is examined, so the responder is also seen to its end when the initiator
  // failed.
  const bool responder_ok = responder.finish();
  set_error_prefix("kzr demo");
  // The initiator's failure has already been reported, so the responder's result adds no second
  // message.
  if (rc != kExitOk) return rc;
  if (!responder_ok) {
    // The responder stays silent when its output fails. Checking this process's own output first
    // reports that cause instead of blaming the responder.
    if (const int written = output_result(kExitOk); written != kExitOk) return written;
    return fail(kExitFailed, "the responder process failed");
  }
  std::printf("kzr demo: both processes completed the handshake and agree\n");
  return kExitOk;
}

#ifdef _WIN32
// --responder-pipes is for the responder process that kzr demo starts, not for users.
constexpr OptionSpec kDemoOptions[] = {{"rid", true}, {"responder-pipes", true}};
#else
constexpr OptionSpec kDemoOptions[] = {{"rid", true}};
#endif
// The flag says whether the option takes a value: "rid" does, "verbose" does not. There is no
// "connect" here because the address is positional.
constexpr OptionSpec kConnectOptions[] = {
    {"rid", true},  {"master-file", true}, {"timestamp", true}, {"send", true},
    {"recv", true}, {"timeout", true},     {"verbose", false},  {"quiet", false}};
constexpr OptionSpec kInitiateOptions[] = {
    {"rid", true},     {"master-file", true}, {"timestamp", true}, {"send", true},   {"recv", true},
    {"timeout", true}, {"verbose", false},    {"quiet", false},    {"connect", true}};
// Has "max-skew" where the initiator has "timestamp", since the responder judges a timestamp and
// does not propose one.
constexpr OptionSpec kRespondOptions[] = {
    {"rid", true},  {"master-file", true}, {"max-skew", true}, {"send", true},
    {"recv", true}, {"timeout", true},     {"verbose", false}, {"quiet", false}};

}  // namespace

// The default RID in the help text repeats kDemoRid and must change with it.
const Command kDemoCommand{"demo",
                           "run an initiator and a responder as two processes joined by pipes",
                           R"(usage: kzr demo [--rid HEX]

Runs a full handshake between two processes joined by pipes, with a fresh random master
key and IV shared between them: key derivation, the three messages as they travel
with each step's result, then certificate data and user information protected by the
initiator and read back by the responder. Ends by checking that both sides hold the same
session key: each protects the same probe with encryptCertData and the texts must match.

  --rid HEX   the peer's RID, 6 hex digits (default 000001)

Exit status: 0 when both processes agree, 1 when a step fails.
)",
                           kDemoOptions,
                           0,
                           run_demo};

// The help states the timeout of 30 and the line limit of 16384 as plain text, so it has to be
// edited whenever kDefaultTimeoutS or kMaxItem changes.
const Command kInitiateCommand{
    "initiate",
    "authenticate to a responder over stdin/stdout (initiator role)",
    R"(usage: kzr initiate --rid HEX [--master-file F] [--timestamp HEX] [--send F] [--recv F]
                    [--timeout S] [--verbose] [--quiet] [--connect HOST:PORT]

Plays the initiator: speaks the line protocol on stdout and reads the responder on stdin,
or with --connect over TCP to a kzr serve (as kzr connect does).
Proposes the derivation timestamp, sends message 1, checks message 2, sends message 3 and
waits for the responder's OK. Then sends each line of --send as protected certificate
data, each with a sequence number and a CMAC tag, then END, and waits for the responder's
ACK; then receives the responder's lines until END and answers with ACK.

  --rid HEX          the peer's RID, 6 hex digits (both sides use the same)
  --master-file F    the master key file (default: the file named by KZR_MASTER_FILE); it
                     must be yours and closed to others (chmod 600 F)
  --timestamp HEX    derivation timestamp, 14 hex digits (default: now, UTC, as BCD
                     YYYYMMDDhhmmss)
  --send F           lines to send after the handshake (each at most 16384 bytes)
  --recv F           file for the lines received: a new file with mode 0600 replaces F
                     only after the peer's END verified; a link is refused. Without it
                     the lines are counted and dropped
  --timeout S        seconds to wait for each line from the peer (default 30)
  --verbose          report each step and message on stderr
  --quiet            no line on success
  --connect HOST:PORT  speak to kzr serve at HOST:PORT ([::1]:7000 for IPv6) instead

On success prints one line on stderr, e.g. "authenticated peer 000001; 3 lines sent,
0 received".

Exit status: 0 authenticated, all lines exchanged and acknowledged, 1 a failed check, a
bad, altered, dropped or reordered line, or a peer that closed early, 2 usage.
)",
    kInitiateOptions,
    0,
    run_initiate};

// The 1 is the number of positional arguments, named by the last field; run_connect reads that
// argument without checking for it.
const Command kConnectCommand{
    "connect",
    "authenticate to a kzr serve over TCP and send it lines (initiator role)",
    R"(usage: kzr connect HOST:PORT --rid HEX [--master-file F] [--timestamp HEX] [--send F]
                   [--recv F] [--timeout S] [--verbose] [--quiet]

Plays the initiator towards kzr serve at HOST:PORT (a name, 127.0.0.1:7000 or
[::1]:7000): names its RID in a first line "RID <6 hex digits>", then runs the line
protocol of kzr initiate over the connection, with the same options. --timeout also
bounds the connection's set-up. The server keeps the lines of --send once they are
acknowledged. A server that refuses the connection sends one line "ERR <reason>"
(another connection serves the RID, too many peers, stopping): kzr connect prints the
reason and exits 1.

Exit status: as for kzr initiate.
)",
    kConnectOptions,
    1,
    run_connect,
    "HOST:PORT"};

// The default of 300 in the help repeats kDefaultMaxSkewS and has to follow it.
const Command kRespondCommand{
    "respond",
    "answer an initiator over stdin/stdout (responder role)",
    R"(usage: kzr respond --rid HEX [--master-file F] [--max-skew S|none] [--send F]
                   [--recv F] [--timeout S] [--verbose] [--quiet]

Plays the responder: reads the initiator on stdin and answers on stdout. Derives the
per-peer key from the proposed timestamp, answers message 1 with message 2, checks
message 3 and confirms with OK. Then receives the initiator's protected lines until END,
answers with ACK, and sends each line of --send, then END, and waits for the ACK.

  --rid HEX          the peer's RID, 6 hex digits (both sides use the same)
  --master-file F    the master key file (default: the file named by KZR_MASTER_FILE); it
                     must be yours and closed to others (chmod 600 F)
  --max-skew S       refuse a derivation timestamp that is not a date or is more than S
                     seconds from this machine's clock (default 300); none: any timestamp
  --send F           lines to send after the handshake (each at most 16384 bytes)
  --recv F           file for the lines received: a new file with mode 0600 replaces F
                     only after the peer's END verified; a link is refused. Without it
                     the lines are counted and dropped
  --timeout S        seconds to wait for each line from the peer (default 30)
  --verbose          report each step and message on stderr
  --quiet            no line on success

Exit status: as for kzr initiate.
)",
    kRespondOptions,
    0,
    run_respond};

}  // namespace cli
