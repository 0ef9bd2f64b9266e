// Load for kzr serve: one process plays many initiators over TCP, each with its own RID, in one
// event loop with the library's own calls. A program to run by hand (and a driver of the server
// tests), not a timed test.
//
//   kzr_load --connect HOST:PORT --master-file F [--peers N] [--rounds R] [--lines L]
//            [--line-bytes B] [--first-rid HEX] [--timeout S] [--server-pid PID] [--print-acked]
//
// Each of N peers runs R connections one after the other (until one fails): RID, the handshake, L
// protected lines of certificate data, END, the server's ACK, the server's END and our ACK. Line i
// of round r of a peer is "load <rid> <r> <i> " followed by 'x' up to B bytes, so a test can tell
// what each file must hold. Prints connections per second, latency percentiles, the failures by
// reason and, with --server-pid, the server's peak RSS (VmHWM). With --print-acked every
// acknowledged transfer is one line "acked <rid> <round>" on stdout as it happens. Exits 1 when any
// connection failed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "exchange.h"
#include "kzr.h"
#include "net.h"

namespace {

using cli::Bytes;
using Clock = std::chrono::steady_clock;

// What a peer is waiting for, in the order a connection goes through it. start() sets the first
// stage, on_event() leaves it once the connect has finished, and from then on on_line() moves one
// stage forward for each line it accepts.
enum class Stage { kConnecting, kMessage2, kOk, kAck, kTheirEnd };

// One simulated initiator, whose slot serves its connections one after the other. rid stays and
// round counts up, while start() resets the stage, the clock and both buffers; the byte counters
// run on across rounds.
struct Peer {
  Bytes rid;
  unsigned round = 0;
  // -1 while no connection is open; end() and the timeout sweep in run() rely on this to skip idle
  // slots.
  int fd = -1;
  Stage stage = Stage::kConnecting;
  Clock::time_point start;
  net::LineBuffer in{cli::LineChannel::kMaxLine};
  std::string out;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  Bytes stamp;
  // Null until the server's OK, since the line keys are derived only then; end() drops it with the
  // connection.
  std::unique_ptr<cli::LineAuth> auth;
};

struct Settings {
  std::vector<net::Address> server;
  int peers = 1;
  unsigned rounds = 1;
  int lines = 1;
  std::size_t line_bytes = 64;
  std::uint32_t first_rid = 0x100000;
  std::chrono::seconds timeout{30};
  long server_pid = 0;
  bool print_acked = false;
};

std::string line_of(const Peer& p, int i, std::size_t size) {
  std::string line =
      "load " + cli::to_hex(p.rid) + " " + std::to_string(p.round) + " " + std::to_string(i) + " ";
  if (line.size() < size) line.append(size - line.size(), 'x');
  return line;
}

class Load {
 public:
  // Keeps references to both arguments, so they must outlive this object. The poller may come back
  // null, which run() checks before anything uses it.
  Load(const Settings& s, const cli::MasterSettings& master)
      : s_(s), master_(master), poller_(net::Poller::create()) {}
  int run();

 private:
  void start(std::size_t index);
  void on_event(std::size_t index, bool readable, bool writable);
  // Nothing while the connection goes on; then "" when it completed, else why it failed.
  std::optional<std::string> on_line(Peer& p, const std::string& line);
  void end(std::size_t index, const std::string& failure);
  void send(Peer& p, const std::string& line) {
    p.out += line;
    p.out += '\n';
  }

  const Settings& s_;
  const cli::MasterSettings& master_;
  std::unique_ptr<net::Poller> poller_;
  std::vector<Peer> peers_;
  // Connections open now: start() adds one per socket and end() takes it off again, so run() is
  // finished at zero.
  std::size_t active_ = 0;
  std::vector<double> latencies_ms_;
  std::map<std::string, unsigned> failures_;
};

// Opens the slot's next connection. start() and end() call each other, but a failure never starts
// another round, so a refused connect cannot recurse further.
void Load::start(std::size_t index) {
  Peer& p = peers_[index];
  p.stage = Stage::kConnecting;
  p.start = Clock::now();
  // Bytes left from the previous connection would otherwise be taken for lines of this one, or be
  // sent ahead of its RID.
  p.in.clear();
  p.out.clear();
  p.fd = net::connect_nonblocking(s_.server[0]);
  // Counted before the poller is asked, because end() takes one off for any open socket, including
  // one the poller refused.
  if (p.fd >= 0) ++active_;
  if (p.fd < 0 || !poller_->add(p.fd, index, true)) end(index, "CONNECT");
}

// The single way out of a connection, completed (empty failure) or not. It frees the socket and
// the key, books the result and, after a success with rounds left, starts the next round in the
// same slot.
void Load::end(std::size_t index, const std::string& failure) {
  Peer& p = peers_[index];
  if (p.fd >= 0) {
    // Must come before close(), after which the descriptor number may already belong to another
    // socket.
    poller_->remove(p.fd);
    close(p.fd);
    p.fd = -1;
    --active_;
  }
  releaseKey(p.rid.data());
  p.auth.reset();
  if (failure.empty()) {
    // Counted from just before the connect, so it covers the whole exchange; failed connections
    // leave no latency behind.
    latencies_ms_.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - p.start).count());
  } else {
    ++failures_[failure];
  }
  // A failure ends the peer: against a server that went away, retrying would only spin.
  if (++p.round < s_.rounds && failure.empty()) start(index);
}

std::optional<std::string> Load::on_line(Peer& p, const std::string& line) {
  // Tested before the stage, so a refusal by the server is tallied under its own text wherever it
  // arrives, not as a malformed line of that stage.
  if (line.starts_with("ERR ")) return "ERR " + line.substr(4);
  switch (p.stage) {
    case Stage::kConnecting:
      return "LINE BEFORE CONNECT";
    case Stage::kMessage2: {
      if (!line.starts_with("M2 ")) return "BAD M2";
      const auto* text = reinterpret_cast<const std::uint8_t*>(line.data() + 3);
      std::uint8_t msg3[25];
      int len3 = 0;
      // The order matters: message 3 is made only once the server's message 2 has passed the
      // check.
      if (auth_step2_validcheck(p.rid.data(), text, static_cast<int>(line.size() - 3)) != AUTH_OK ||
          auth_step3(p.rid.data(), msg3, &len3) != AUTH_OK) {
        return "AUTH_ERR M2";
      }
      send(p, "M3 " +
                  std::string(reinterpret_cast<const char*>(msg3), static_cast<std::size_t>(len3)));
      p.stage = Stage::kOk;
      return std::nullopt;
    }
    case Stage::kOk: {
      if (line != "OK") return "BAD OK";
      // Uses the same stamp that went out in the T line; a fresh one would not match what the
      // server was told.
      p.auth = cli::LineAuth::derive(p.rid, master_.iv.view(), p.stamp, true);
      if (!p.auth) return "LINE KEYS";
      // Queues all the lines at once; the socket takes them as it can, so a peer may hold its
      // whole transfer in out.
      for (int i = 0; i < s_.lines; ++i) {
        const std::string data = line_of(p, i, s_.line_bytes);
        std::string out;
        if (cli::item_line(*p.auth, p.rid, {'D', Bytes(data.begin(), data.end())}, out) !=
            AUTH_OK) {
          return "PROTECT";
        }
        send(p, out);
        // The running count goes into END below, and the server's ACK must repeat it: with three
        // lines sent, an ACK for two fails as BAD ACK.
        ++p.auth->sent;
      }
      send(p, *cli::count_line(*p.auth, 'E', p.auth->sent));
      p.stage = Stage::kAck;
      return std::nullopt;
    }
    case Stage::kAck: {
      std::uint64_t count = 0;
      if (!line.starts_with("ACK ") ||
          !cli::count_line_valid(*p.auth, 'A', std::string_view(line).substr(4), count) ||
          count != p.auth->sent) {
        return "BAD ACK";
      }
      // Reported before the server's END has come, so a transfer printed here can still belong to
      // a connection that later counts as failed.
      if (s_.print_acked) {
        std::printf("acked %s %u\n", cli::to_hex(p.rid).c_str(), p.round);
        std::fflush(stdout);  // as it happens: the reader may stop the server at any moment
      }
      p.stage = Stage::kTheirEnd;
      return std::nullopt;
    }
    case Stage::kTheirEnd: {
      cli::ItemLine item;
      if (cli::check_item_line(*p.auth, line, item) != cli::ItemCheck::kEnd) return "BAD END";
      // The count is 0 because this side accepts no items: anything but END was refused above.
      // on_event() tries to write the queued line before it closes the connection.
      send(p, *cli::count_line(*p.auth, 'A', 0));
      return "";  // done
    }
  }
  return "STAGE";
}

// Finishes the connect if one is pending, then reads, then writes, and acts on the outcome last,
// so that replies queued by on_line() go out in the same call.
void Load::on_event(std::size_t index, bool readable, bool writable) {
  Peer& p = peers_[index];
  // A nonblocking connect reports its end as writability whether it succeeded or not; SO_ERROR
  // tells which.
  if (p.stage == Stage::kConnecting && writable) {
    int failure = 0;
    socklen_t length = sizeof failure;
    if (getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0) {
      return end(index, "CONNECT");
    }
    p.stamp = cli::current_timestamp();
    std::uint8_t msg1[25];
    int len1 = 0;
    // The key must exist under the RID before step 1 can use it; end() releases it again.
    if (auth_makekey(p.rid.data(), p.stamp.data()) != AUTH_OK ||
        auth_step1(p.rid.data(), p.stamp.data(), msg1, &len1) != AUTH_OK) {
      return end(index, "AUTH_ERR M1");
    }
    send(p, "RID " + cli::to_hex(p.rid));
    send(p, "T " + cli::to_hex(p.stamp));
    send(p,
         "M1 " + std::string(reinterpret_cast<const char*>(msg1), static_cast<std::size_t>(len1)));
    p.stage = Stage::kMessage2;
  }
  std::optional<std::string> outcome;
  if (readable) {
    const net::Drain got = net::read_available(p.fd, p.in, p.bytes_in, 1 << 16);
    std::string line;
    // One read may bring several lines. Each is judged by the stage the previous one left, and the
    // first outcome stops the loop.
    while (!outcome) {
      const net::LineBuffer::Next next = p.in.next(line);
      if (next == net::LineBuffer::Next::kNone) break;
      outcome = next == net::LineBuffer::Next::kTooLong ? "TOO_LONG" : on_line(p, line);
    }
    // Looked at after the buffered lines, so an ERR line followed by a close is counted under the
    // server's reason and not as CLOSED.
    if (!outcome && got != net::Drain::kMore) outcome = "CLOSED";
  }
  if (!net::write_available(p.fd, p.out, p.bytes_out) && !outcome) outcome = "CLOSED";
  // Must return here: end() may already have opened the next connection in this slot, and the
  // modify below would then act on that one.
  if (outcome) return end(index, *outcome);
  // Asks for writability only while output is queued, as an idle socket is writable nearly all the
  // time.
  poller_->modify(p.fd, index, !p.out.empty());
}

int Load::run() {
  if (!poller_) return cli::fail(cli::kExitFailed, "cannot set up the event loop");
  // Sized once, before the first start(): the other methods hold references into this vector,
  // which growing it would break.
  peers_.resize(static_cast<std::size_t>(s_.peers));
  for (std::size_t i = 0; i < peers_.size(); ++i) {
    const std::uint32_t rid = s_.first_rid + static_cast<std::uint32_t>(i);
    // High byte first: 0x100005 becomes 10 00 05.
    peers_[i].rid = {static_cast<std::uint8_t>(rid >> 16), static_cast<std::uint8_t>(rid >> 8),
                     static_cast<std::uint8_t>(rid)};
  }
  const Clock::time_point begin = Clock::now();
  for (std::size_t i = 0; i < peers_.size(); ++i) start(i);
  std::vector<net::Poller::Event> events;
  Clock::time_point next_check = Clock::now();
  while (active_ > 0) {
    // Waits at most 100 ms, so that timeouts are noticed even when no socket has anything to
    // report.
    if (!poller_->wait(100, events)) return cli::fail(cli::kExitFailed, "the event loop failed");
    for (const net::Poller::Event& e : events) {
      on_event(static_cast<std::size_t>(e.key), e.readable, e.writable);
    }
    if (Clock::now() < next_check) continue;
    next_check = Clock::now() + std::chrono::milliseconds(100);
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      // The limit applies to each connection, since start() resets the clock, not to a peer's
      // whole run.
      if (peers_[i].fd >= 0 && Clock::now() - peers_[i].start > s_.timeout) end(i, "TIMEOUT");
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

  std::sort(latencies_ms_.begin(), latencies_ms_.end());
  // Takes the sample at the rank rounded down, from the sorted list: with 1000 samples p99 is
  // index 989 (0.99 * 999 = 989.01). The empty case comes first because size() - 1 would wrap
  // around.
  const auto percentile = [&](double q) {
    if (latencies_ms_.empty()) return 0.0;
    const auto i = static_cast<std::size_t>(q * static_cast<double>(latencies_ms_.size() - 1));
    return latencies_ms_[i];
  };
  unsigned failed = 0;
  for (const auto& [reason, n] : failures_) failed += n;
  std::printf("peers %d, lines %d of %zu bytes: %zu connections completed, %u failed in %.3f s\n",
              s_.peers, s_.lines, s_.line_bytes, latencies_ms_.size(), failed, seconds);
  std::printf("connections per second %.0f\n", static_cast<double>(latencies_ms_.size()) / seconds);
  std::printf("latency ms p50 %.3f p99 %.3f p99.9 %.3f max %.3f\n", percentile(0.5),
              percentile(0.99), percentile(0.999),
              latencies_ms_.empty() ? 0.0 : latencies_ms_.back());
  for (const auto& [reason, n] : failures_) std::printf("failed %u: %s\n", n, reason.c_str());
  if (s_.server_pid > 0) {
    // Read word by word until the label, whose next word is the figure in KiB. If the process is
    // gone the file does not open and no line is printed.
    std::ifstream status("/proc/" + std::to_string(s_.server_pid) + "/status");
    std::string field;
    while (status >> field) {
      if (field != "VmHWM:") continue;
      long kib = 0;
      status >> kib;
      std::printf("server peak RSS %.1f MiB\n", static_cast<double>(kib) / 1024.0);
    }
  }
  return failed == 0 ? cli::kExitOk : cli::kExitFailed;
}

constexpr cli::OptionSpec kOptions[] = {
    {"connect", true},    {"master-file", true}, {"peers", true},     {"rounds", true},
    {"lines", true},      {"line-bytes", true},  {"first-rid", true}, {"timeout", true},
    {"server-pid", true}, {"print-acked", false}};

int run_load(int argc, char** argv) {
  cli::set_error_prefix("kzr_load");
  const std::optional<cli::Args> args = cli::Args::parse(argc, argv, 1, kOptions, 0, "");
  if (!args) return cli::kExitUsage;
  Settings s;
  const std::optional<std::string> server = args->value("connect");
  if (!server) return cli::fail(cli::kExitUsage, "--connect HOST:PORT is required");
  std::string error;
  s.server = net::resolve(*server, false, error);
  if (s.server.empty()) return cli::fail(cli::kExitUsage, "--connect " + error);
  // Gives the fallback when the option is absent and nothing when its value is unusable. Fallbacks
  // skip the range check, so server-pid can use 0 for "not given".
  const auto number = [&](const char* name, long low, long high,
                          long fallback) -> std::optional<long> {
    if (!args->has(name)) return fallback;
    return cli::number_option(*args, name, low, high);
  };
  const std::optional<long> peers = number("peers", 1, 100000, 1);
  const std::optional<long> rounds = number("rounds", 1, 10000000, 1);
  const std::optional<long> lines = number("lines", 0, 1000, 1);
  const std::optional<long> line_bytes = number("line-bytes", 0, cli::kMaxItem, 64);
  const std::optional<long> timeout = number("timeout", 1, 3600, 30);
  const std::optional<long> pid = number("server-pid", 1, 1L << 22, 0);
  if (!peers || !rounds || !lines || !line_bytes || !timeout || !pid) return cli::kExitUsage;
  s.peers = static_cast<int>(*peers);
  s.rounds = static_cast<unsigned>(*rounds);
  s.lines = static_cast<int>(*lines);
  s.line_bytes = static_cast<std::size_t>(*line_bytes);
  s.timeout = std::chrono::seconds(*timeout);
  s.server_pid = *pid;
  s.print_acked = args->has("print-acked");
  if (const std::optional<std::string> first = args->value("first-rid")) {
    const std::optional<Bytes> rid = cli::hex_option("first-rid", *first, 3);
    if (!rid) return cli::kExitUsage;
    s.first_rid = static_cast<std::uint32_t>((*rid)[0]) << 16 |
                  static_cast<std::uint32_t>((*rid)[1]) << 8 | (*rid)[2];
  }
  // The sum is one past the last RID, so ffffff with one peer is accepted and with two is refused;
  // RIDs have three bytes.
  if (s.first_rid + static_cast<std::uint32_t>(s.peers) > 0x1000000) {
    return cli::fail(cli::kExitUsage, "--first-rid plus --peers passes ffffff");
  }
  cli::MasterSettings master;
  if (const int rc = cli::install_master(*args, master); rc != cli::kExitOk) return rc;
  // Every peer holds a socket of its own, which can pass the usual limit on open files.
  net::raise_open_file_limit();
  // Writing to a connection the server has closed must come back as an error for that peer, not
  // end the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  Load load(s, master);
  return load.run();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int rc = run_load(argc, argv);
    std::fflush(stdout);
    return rc;
  } catch (const std::exception& e) {
    return cli::fail(cli::kExitFailed, std::string("internal error: ") + e.what());
  }
}
