// kzr serve: the responder of the line protocol for many peers over TCP, in one event loop.
// The library's session table and generator are process-wide and unguarded, so every library
// call happens on the loop's thread; only the files are written on worker threads.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "commands.h"
#include "constant_time.h"
#include "exchange.h"
#include "kzr.h"
#include "net.h"
#include "serve_options.h"
#include "store.h"

namespace serve {

namespace {

using cli::Bytes;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

struct Options {
  std::string listen;
  std::string out_dir;
  Millis handshake_timeout{10'000};
  Millis idle_timeout{30'000};
  Millis max_connection_time{300'000};
  std::size_t max_peers = 1024;
  std::size_t max_transfer = 1 << 20;
  Millis drain{10'000};
  std::optional<long> max_skew_s = 300;
  int writers = 4;
  bool quiet = false;
};

// A refused connection gets this long to take its ERR line before the socket closes.
constexpr Millis kLinger{1000};
// At the exit, the longest wait for the log's last lines: its reader may have stopped reading.
constexpr Millis kLogFlush{2000};
// Deadlines are checked this often, so each holds to about this much.
constexpr Millis kTick{100};
// One socket's read per readiness event: the others get their turn.
constexpr std::size_t kReadBudget = 64 * 1024;
// Until OK a peer has shown no key: its lines are the handshake's, none over 47 characters, so a
// peer without the key cannot make the server hold long lines for it, nor read much at once.
constexpr std::size_t kMaxHandshakeLine = 64;
constexpr std::size_t kHandshakeReadBudget = 2 * kMaxHandshakeLine;

// JSON string contents: quotes, backslashes and control characters escaped.
std::string json_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
      out += code;
    } else {
      out += c;
    }
  }
  return out;
}

// "2026-05-12T10:30:00.123Z"
std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<Millis>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms));
  return text;
}

// The log's lines reach stderr from a thread of their own: a log reader that stops reading must
// not stop the loop. Past kMaxBytes waiting, lines are dropped and counted; the count is logged
// once the queue has emptied.
class LogQueue {
 public:
  // Lives until the process ends: its writer may be blocked in a write then.
  static LogQueue& instance() {
    static auto* queue = new LogQueue;
    return *queue;
  }
  void put(std::string line) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (bytes_ + line.size() > kMaxBytes) {
        ++dropped_;
        return;
      }
      bytes_ += line.size();
      lines_.push_back(std::move(line));
    }
    wake_.notify_one();
  }
  // Waits up to wait for the lines put so far to be written.
  void flush(Millis wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    written_.wait_for(lock, wait, [this] { return bytes_ == 0; });
  }

 private:
  static constexpr std::size_t kMaxBytes = 256 * 1024;
  LogQueue() {
    std::thread([this] { work(); }).detach();
  }
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;  // of the lines not yet written
  std::uint64_t dropped_ = 0;
};

// One JSON object per line on stderr, its first field the time.
class LogLine {
 public:
  LogLine() : json_(R"({"time":")" + utc_now() + '"') {}
  LogLine& text(std::string_view name, std::string_view value) {
    field(name);
    json_ += '"' + json_escape(value) + '"';
    return *this;
  }
  LogLine& number(std::string_view name, std::uint64_t value) {
    field(name);
    json_ += std::to_string(value);
    return *this;
  }
  LogLine& null(std::string_view name) {
    field(name);
    json_ += "null";
    return *this;
  }
  std::string done() { return std::move(json_) + "}\n"; }
  void write() { LogQueue::instance().put(done()); }

 private:
  void field(std::string_view name) {
    json_ += ",\"";
    json_ += name;
    json_ += "\":";
  }
  std::string json_;
};

// A log that cannot be written is no reason to stop serving.
void to_stderr(std::string_view line) {
  (void)cli::write_all(STDERR_FILENO,
                       {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
}

void LogQueue::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !lines_.empty(); });
    const std::string line = std::move(lines_.front());
    lines_.pop_front();
    lock.unlock();
    to_stderr(line);
    lock.lock();
    bytes_ -= line.size();
    if (lines_.empty() && dropped_ > 0) {
      bytes_ += 1;  // the count's line, still to come, keeps flush waiting
      const std::uint64_t dropped = std::exchange(dropped_, 0);
      lock.unlock();
      to_stderr(LogLine().text("event", "log_dropped").number("lines", dropped).done());
      lock.lock();
      bytes_ -= 1;
    }
    if (bytes_ == 0) written_.notify_all();
  }
}

// The last message cli::report gave while a reload ran: the reason the reload failed.
std::string g_reported;
void keep_report(std::string_view message) { g_reported = message; }

// The ending and reloading signals, as bytes on a pipe the loop watches.
int g_signal_pipe = -1;
extern "C" void on_signal(int number) {
  const int saved = errno;
  const char byte = static_cast<char>(number);
  [[maybe_unused]] const ssize_t n = write(g_signal_pipe, &byte, 1);
  errno = saved;
}

// The master settings as one loading of the key file gave them. The library holds one set for
// the process: each connection keeps the set it began with, installed again before its calls
// when another is in place, so a reload changes nothing for a connection in progress.
struct Master {
  cli::MasterSettings settings;
  std::uint64_t generation = 0;
};

enum class Stage { kRid, kTimestamp, kMessage1, kMessage3, kItems, kStoring, kTheirAck, kRefused };

struct Connection {
  int fd = -1;
  std::string peer;
  Stage stage = Stage::kRid;
  std::shared_ptr<const Master> master;
  Clock::time_point start = Clock::now();
  Clock::time_point last_line = start;
  net::LineBuffer in{kMaxHandshakeLine};
  std::string out;
  bool watching_write = false;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  Bytes rid;                // once the RID line named the peer
  bool holds_rid = false;   // this connection serves the RID; a second one is refused
  bool in_library = false;  // the library has a session for the RID: release it at the end
  Bytes stamp;
  std::unique_ptr<cli::LineAuth> auth;
  cli::SecretBytes received;  // the lines as respond --recv writes them
  std::size_t received_size = 0;
  std::string file;
  std::uint64_t key = 0;
  const char* refusal = nullptr;      // the result of a refused connection, however it ends
  std::optional<std::string> result;  // set when the connection is over
};

// One line per connection, when it is over.
void log_connection(const Connection& c) {
  LogLine line;
  line.text("peer", c.peer);
  if (c.rid.empty()) {
    line.null("rid");
  } else {
    line.text("rid", cli::to_hex(c.rid));
  }
  line.text("result", *c.result).number("bytes_in", c.bytes_in).number("bytes_out", c.bytes_out);
  line.number("duration_ms",
              static_cast<std::uint64_t>(
                  std::chrono::duration_cast<Millis>(Clock::now() - c.start).count()));
  if (!c.file.empty()) line.text("file", c.file);  // also when the peer left before its ACK
  line.write();
}

class Server {
 public:
  Server(const Options& options, const cli::Args& args, std::shared_ptr<const Master> master)
      : options_(options),
        args_(args),
        master_(std::move(master)),
        installed_(master_->generation) {}
  int run();

 private:
  static constexpr std::uint64_t kSignalKey = 0;
  static constexpr std::uint64_t kStoreKey = 1;
  static constexpr std::uint64_t kFirstListenerKey = 2;
  static constexpr std::uint64_t kFirstConnectionKey = 1 << 20;

  bool open_listeners();
  void accept_from(int listener);
  void refuse(Connection& c, const char* result, std::string_view reason);
  void on_event(std::uint64_t key, bool readable, bool writable);
  // Reads what the peer sent and handles each complete line.
  void read_lines(Connection& c);
  void on_line(Connection& c, const std::string& line);
  // Gives the library the connection's master settings unless it holds them.
  void install_master(const Connection& c);
  void on_rid(Connection& c, const std::string& line);
  void on_timestamp(Connection& c, const std::string& line);
  void on_message(Connection& c, const std::string& line, int number);
  void on_item(Connection& c, const std::string& line);
  void on_their_ack(Connection& c, const std::string& line);
  void on_stored();
  void send(Connection& c, std::string_view line);
  void flush(std::uint64_t key, Connection& c);
  void finish(Connection& c, std::string result) {
    if (!c.result) c.result = std::move(result);
  }
  void close_connection(std::uint64_t key);
  void check_deadlines();
  void on_signals();
  void reload();
  void start_drain();
  std::size_t serving() const { return connections_.size() - refused_; }

  const Options& options_;
  const cli::Args& args_;
  std::shared_ptr<const Master> master_;  // for new connections
  std::uint64_t installed_;               // the generation the library holds
  std::unique_ptr<net::Poller> poller_;
  std::unique_ptr<Store> store_;
  std::vector<int> listeners_;
  int signal_read_ = -1;
  int spare_fd_ = -1;  // given up to accept and refuse a peer when no descriptor is left
  std::unordered_map<std::uint64_t, Connection> connections_;
  std::size_t refused_ = 0;  // of connections_, those only taking their ERR line
  std::unordered_set<std::uint32_t> busy_rids_;
  std::uint64_t next_key_ = kFirstConnectionKey;
  bool draining_ = false;
  Clock::time_point drain_end_;
};

std::uint32_t rid_value(const Bytes& rid) {
  return static_cast<std::uint32_t>(rid[0]) << 16 | static_cast<std::uint32_t>(rid[1]) << 8 |
         rid[2];
}

// Listens on every address that can be bound (a host without IPv6 still serves IPv4); fails
// only when none can.
bool Server::open_listeners() {
  std::string error;
  const std::vector<net::Address> addresses = net::resolve(options_.listen, true, error);
  for (const net::Address& address : addresses) {
    const int fd = net::listen_on(address, error);
    if (fd < 0) {
      LogLine().text("event", "listen_skipped").text("problem", error).write();
      continue;
    }
    const std::uint64_t key = kFirstListenerKey + listeners_.size();
    listeners_.push_back(fd);
    poller_->add(fd, key, false);
    LogLine()
        .text("event", "listening")
        .text("address", net::to_string(net::local_address(fd)))
        .write();
  }
  if (!listeners_.empty()) return true;
  cli::fail(cli::kExitFailed, "--listen " + error);
  return false;
}

int Server::run() {
  poller_ = net::Poller::create();
  int signal_pipe[2];
  if (!poller_ || pipe(signal_pipe) != 0) {
    return cli::fail(cli::kExitFailed,
                     std::string("cannot set up the event loop: ") + std::strerror(errno));
  }
  for (const int fd : signal_pipe) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  signal_read_ = signal_pipe[0];
  g_signal_pipe = signal_pipe[1];
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &action, nullptr);
  poller_->add(signal_read_, kSignalKey, false);

  store_ = std::make_unique<Store>(options_.out_dir, options_.writers);
  if (!store_->ok()) return cli::fail(cli::kExitFailed, "cannot start the file writers");
  poller_->add(store_->notify_fd(), kStoreKey, false);
  net::raise_open_file_limit();
  spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (!open_listeners()) return cli::kExitFailed;

  std::vector<net::Poller::Event> events;
  Clock::time_point next_check = Clock::now() + kTick;
  while (!draining_ || !connections_.empty()) {
    if (!poller_->wait(static_cast<int>(kTick.count()), events)) {
      return cli::fail(cli::kExitFailed,
                       std::string("the event loop failed: ") + std::strerror(errno));
    }
    // Connections first: a peer's last line ends its connection before its next one is counted.
    for (const net::Poller::Event& e : events) {
      if (e.key >= kFirstConnectionKey || e.key < kFirstListenerKey) {
        on_event(e.key, e.readable, e.writable);
      }
    }
    for (const net::Poller::Event& e : events) {
      if (e.key < kFirstConnectionKey && e.key >= kFirstListenerKey) on_event(e.key, true, false);
    }
    if (Clock::now() >= next_check) {
      check_deadlines();
      next_check = Clock::now() + kTick;
    }
  }
  LogLine().text("event", "stopped").write();
  return cli::kExitOk;
}

void Server::on_event(std::uint64_t key, bool readable, bool writable) {
  if (key == kSignalKey) return on_signals();
  if (key == kStoreKey) return on_stored();
  if (key < kFirstConnectionKey) {
    // A drain that began earlier in the same batch has closed the listeners.
    if (key - kFirstListenerKey < listeners_.size())
      accept_from(listeners_[key - kFirstListenerKey]);
    return;
  }
  const auto it = connections_.find(key);
  if (it == connections_.end()) return;
  Connection& c = it->second;
  if (writable) flush(key, c);
  if (readable && !c.result) {
    read_lines(c);
    flush(key, c);
  }
  if (c.result) close_connection(key);
}

void Server::read_lines(Connection& c) {
  const bool keyless = c.stage < Stage::kItems || c.stage == Stage::kRefused;
  const net::Drain got = net::read_available(c.fd, c.in, c.bytes_in,
                                             keyless ? kHandshakeReadBudget : kReadBudget);
  // A stored transfer is answered before the peer's next line is read.
  if (c.stage == Stage::kStoring && c.in.size() > cli::LineChannel::kMaxLine) {
    finish(c, "TOO_LONG");
  }
  std::string line;
  while (!c.result && c.stage != Stage::kStoring && c.stage != Stage::kRefused) {
    const net::LineBuffer::Next next = c.in.next(line);
    if (next == net::LineBuffer::Next::kNone) break;
    if (next == net::LineBuffer::Next::kTooLong) {
      finish(c, "TOO_LONG");
    } else {
      c.last_line = Clock::now();
      on_line(c, line);
    }
  }
  explicit_bzero(line.data(), line.size());
  if (c.stage == Stage::kRefused) c.in.clear();  // what a refused peer still sends is dropped
  if (got != net::Drain::kMore) finish(c, c.refusal != nullptr ? c.refusal : "CLOSED");
}

void Server::accept_from(int listener) {
  // A drain takes every queued peer to tell it: the listener closes next.
  for (int i = 0; draining_ || i < 64; ++i) {
    net::Address address;
    int fd = net::accept_nonblocking(listener, address);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && spare_fd_ >= 0) {
      // Without a descriptor the peer would wait in the queue unanswered: take it and close it.
      close(spare_fd_);
      fd = net::accept_nonblocking(listener, address);
      if (fd >= 0) {
        Connection refused;
        refused.peer = net::to_string(address);
        refused.result = "FULL";
        log_connection(refused);
        close(fd);
      }
      spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
      return;
    }
    if (fd < 0) return;  // EAGAIN, or a peer that left before it was taken
    const std::uint64_t key = next_key_++;
    Connection& c = connections_[key];
    c.key = key;
    c.fd = fd;
    c.peer = net::to_string(address);
    c.master = master_;
    if (!poller_->add(fd, key, false)) {
      finish(c, "FULL");
    } else if (draining_) {
      refuse(c, "DRAINING", "the server is stopping");
    } else if (serving() > options_.max_peers) {
      refuse(c, "FULL", "the server has --max-peers connections");
    }
    if (c.result) close_connection(key);
  }
}

// Sends the reason and closes once the peer had its chance to read it: closing with its unread
// lines would reset the connection and lose the line.
void Server::refuse(Connection& c, const char* result, std::string_view reason) {
  send(c, "ERR " + std::string(reason));
  c.stage = Stage::kRefused;
  c.start = Clock::now();
  c.refusal = result;
  ++refused_;
  flush(c.key, c);
  shutdown(c.fd, SHUT_WR);
  // Refusals pile up under a flood; past a limit they close at once.
  if (refused_ > options_.max_peers) finish(c, result);
}

void Server::install_master(const Connection& c) {
  if (c.master->generation == installed_) return;
  // Settings the library took once it takes again.
  (void)auth_set_master(c.master->settings.key.data(), c.master->settings.iv.data());
  installed_ = c.master->generation;
}

void Server::on_line(Connection& c, const std::string& line) {
  install_master(c);
  switch (c.stage) {
    case Stage::kRid:
      return on_rid(c, line);
    case Stage::kTimestamp:
      return on_timestamp(c, line);
    case Stage::kMessage1:
      return on_message(c, line, 1);
    case Stage::kMessage3:
      return on_message(c, line, 3);
    case Stage::kItems:
      return on_item(c, line);
    case Stage::kTheirAck:
      return on_their_ack(c, line);
    case Stage::kStoring:
    case Stage::kRefused:
      return;
  }
}

void Server::on_rid(Connection& c, const std::string& line) {
  const std::string_view hex = std::string_view(line).substr(std::min<std::size_t>(4, line.size()));
  std::optional<Bytes> rid = line.starts_with("RID ") ? cli::from_hex(hex) : std::nullopt;
  if (!rid || rid->size() != 3 || cli::to_hex(*rid) != hex) {
    return refuse(c, "BAD_LINE", "expected RID <6 lower-case hex digits>");
  }
  c.rid = std::move(*rid);
  if (!busy_rids_.insert(rid_value(c.rid)).second) {
    return refuse(c, "BUSY", "another connection is serving RID " + std::string(hex));
  }
  c.holds_rid = true;
  c.stage = Stage::kTimestamp;
}

void Server::on_timestamp(Connection& c, const std::string& line) {
  std::optional<Bytes> stamp =
      line.starts_with("T ") ? cli::from_hex(std::string_view(line).substr(2)) : std::nullopt;
  if (!stamp || stamp->size() != 7) return finish(c, "BAD_LINE");
  if (options_.max_skew_s && cli::timestamp_problem(*stamp, *options_.max_skew_s)) {
    return finish(c, "SKEW");
  }
  c.stamp = std::move(*stamp);
  c.in_library = true;
  const unsigned result = auth_makekey(c.rid.data(), c.stamp.data());
  if (result != AUTH_OK) return finish(c, cli::result_name(result));
  c.stage = Stage::kMessage1;
}

// Messages 1 and 3, each checked for its form before the library sees it.
void Server::on_message(Connection& c, const std::string& line, int number) {
  const std::string tag = "M" + std::to_string(number) + " ";
  if (!line.starts_with(tag) || line.size() != tag.size() + 24 ||
      !cli::is_canonical_base64(std::string_view(line).substr(tag.size()))) {
    return finish(c, "BAD_LINE");
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data() + tag.size());
  if (number == 1) {
    std::uint8_t msg2[45];
    int len2 = 0;
    const Bytes now = cli::current_timestamp();
    const unsigned result = auth_step2(c.rid.data(), now.data(), bytes, 24, msg2, &len2);
    if (result != AUTH_OK) return finish(c, cli::result_name(result));
    send(c,
         "M2 " + std::string(reinterpret_cast<const char*>(msg2), static_cast<std::size_t>(len2)));
    c.stage = Stage::kMessage3;
    return;
  }
  const unsigned result = auth_step3_validcheck(c.rid.data(), bytes, 24);
  if (result != AUTH_OK) return finish(c, cli::result_name(result));
  c.auth = cli::LineAuth::derive(c.rid, c.master->settings.iv.view(), c.stamp, false);
  if (!c.auth) return finish(c, "LINE_KEYS");
  send(c, "OK");
  c.stage = Stage::kItems;
  c.in.set_max_line(cli::LineChannel::kMaxLine);
}

void Server::on_item(Connection& c, const std::string& line) {
  cli::ItemLine item;
  switch (cli::check_item_line(*c.auth, line, item)) {
    case cli::ItemCheck::kNotItem:
    case cli::ItemCheck::kGarbled:
      return finish(c, "BAD_LINE");
    case cli::ItemCheck::kBadTag:
      return finish(c, "BAD_TAG");
    case cli::ItemCheck::kBadSeq:
      return finish(c, "BAD_SEQ");
    case cli::ItemCheck::kEnd:
      break;
    case cli::ItemCheck::kItem: {
      Bytes data;
      const unsigned result = cli::open_item(c.rid, item.type, item.text, data);
      if (result != AUTH_OK) {
        return finish(c, result == cli::kBadText ? "BAD_TEXT" : cli::result_name(result));
      }
      if (c.received_size + data.size() + 1 > options_.max_transfer) {
        explicit_bzero(data.data(), data.size());
        return finish(c, "TOO_LONG");
      }
      if (c.received.size() < c.received_size + data.size() + 1) {
        c.received.resize(std::max(c.received.size() * 2, c.received_size + data.size() + 1));
      }
      std::memcpy(c.received.data() + c.received_size, data.data(), data.size());
      c.received_size += data.size();
      c.received.data()[c.received_size++] = '\n';
      explicit_bzero(data.data(), data.size());
      ++c.auth->received;
      return;
    }
  }
  c.received.resize(c.received_size);
  c.stage = Stage::kStoring;
  store_->submit({c.key, cli::to_hex(c.rid), cli::to_hex(c.stamp), std::move(c.received)});
  c.received_size = 0;
}

void Server::on_stored() {
  for (const Store::Result& stored : store_->take_results()) {
    const auto it = connections_.find(stored.key);
    if (it == connections_.end()) {
      // Its connection ended while the file was written (drained, or the peer left): the file
      // stays, unacknowledged.
      LogLine line;
      line.text("event", stored.ok ? "unacknowledged" : "write_failed");
      line.text(stored.ok ? "file" : "problem", stored.name).write();
      continue;
    }
    Connection& c = it->second;
    if (!stored.ok) {
      LogLine()
          .text("event", "write_failed")
          .text("peer", c.peer)
          .text("problem", stored.name)
          .write();
      finish(c, "WRITE_FAILED");
    } else {
      c.file = stored.name;
      const std::optional<std::string> ack = cli::count_line(*c.auth, 'A', c.auth->received);
      // The responder has nothing of its own to send: its END comes at once.
      const std::optional<std::string> end = cli::count_line(*c.auth, 'E', 0);
      if (!ack || !end) {
        finish(c, "LINE_KEYS");
      } else {
        send(c, *ack);
        send(c, *end);
        c.stage = Stage::kTheirAck;
        c.last_line = Clock::now();
      }
    }
    flush(c.key, c);
    if (c.result) {
      close_connection(c.key);
    } else {
      on_event(c.key, true, false);  // lines that came while the file was written
    }
  }
}

void Server::on_their_ack(Connection& c, const std::string& line) {
  std::uint64_t count = 0;
  if (!line.starts_with("ACK ") ||
      !cli::count_line_valid(*c.auth, 'A', std::string_view(line).substr(4), count) || count != 0) {
    return finish(c, "BAD_LINE");
  }
  finish(c, "OK");
}

void Server::send(Connection& c, std::string_view line) {
  c.out.append(line);
  c.out.push_back('\n');
}

void Server::flush(std::uint64_t key, Connection& c) {
  if (!net::write_available(c.fd, c.out, c.bytes_out)) {
    c.out.clear();
    finish(c, c.refusal != nullptr ? c.refusal : "CLOSED");
  }
  // Writability is watched only while output waits.
  if (c.watching_write != !c.out.empty()) {
    c.watching_write = !c.out.empty();
    poller_->modify(c.fd, key, c.watching_write);
  }
}

void Server::close_connection(std::uint64_t key) {
  const auto it = connections_.find(key);
  if (it == connections_.end()) return;
  Connection& c = it->second;
  if (c.in_library) releaseKey(c.rid.data());
  if (c.holds_rid) busy_rids_.erase(rid_value(c.rid));
  if (c.stage == Stage::kRefused) --refused_;
  if (*c.result != "OK" || !options_.quiet) log_connection(c);
  poller_->remove(c.fd);
  close(c.fd);
  connections_.erase(it);
}

void Server::check_deadlines() {
  const Clock::time_point now = Clock::now();
  const bool drained = draining_ && now >= drain_end_;
  std::vector<std::uint64_t> over;
  for (auto& [key, c] : connections_) {
    bool late = false;
    switch (c.stage) {
      case Stage::kRefused:
        late = now - c.start >= kLinger;
        break;
      case Stage::kStoring:
        break;  // waits for the disk, not for the peer
      default:
        late = now - c.start >= options_.max_connection_time ||
               now - c.last_line >= options_.idle_timeout ||
               (c.stage < Stage::kItems && now - c.start >= options_.handshake_timeout);
    }
    if (late) finish(c, c.refusal != nullptr ? c.refusal : "TIMEOUT");
    if (drained) finish(c, c.refusal != nullptr ? c.refusal : "DRAINED");
    if (c.result) over.push_back(key);
  }
  for (const std::uint64_t key : over) close_connection(key);
  if (drained) LogLine().text("event", "drained").number("closed", over.size()).write();
}

void Server::on_signals() {
  char numbers[64];
  ssize_t n = 0;
  while ((n = read(signal_read_, numbers, sizeof numbers)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (numbers[i] == SIGHUP) {
        reload();
      } else if (!draining_) {
        start_drain();
      }
    }
  }
}

void Server::reload() {
  auto fresh = std::make_shared<Master>();
  g_reported.clear();
  cli::set_report_sink(keep_report);
  const int rc = cli::load_master(args_, fresh->settings);
  cli::set_report_sink(nullptr);
  if (rc == cli::kExitOk &&
      auth_set_master(fresh->settings.key.data(), fresh->settings.iv.data()) == AUTH_OK) {
    fresh->generation = master_->generation + 1;
    installed_ = fresh->generation;
    master_ = std::move(fresh);
    LogLine().text("event", "reload").text("result", "OK").write();
    return;
  }
  if (g_reported.empty()) g_reported = "the library refused the master settings";
  LogLine()
      .text("event", "reload")
      .text("result", "FAILED")
      .text("problem", g_reported)
      .text("kept", "the master key in use")
      .write();
}

void Server::start_drain() {
  draining_ = true;
  drain_end_ = Clock::now() + options_.drain;
  // Peers already queued are told, the rest find the port closed.
  for (const int fd : listeners_) {
    accept_from(fd);
    poller_->remove(fd);
    close(fd);
  }
  listeners_.clear();
  LogLine().text("event", "draining").number("open", serving()).write();
}

// --name S: seconds from 1 to high, as milliseconds.
bool seconds_option(const cli::Args& args, const char* name, long high, Millis& out) {
  if (!args.has(name)) return true;
  const std::optional<long> value = cli::number_option(args, name, 1, high);
  if (value) out = Millis(*value * 1000);
  return value.has_value();
}

int parse_options(const cli::Args& args, Options& out) {
  const std::optional<std::string> listen = args.value("listen");
  const std::optional<std::string> dir = args.value("out-dir");
  if (!listen) return cli::fail(cli::kExitUsage, "--listen ADDR:PORT is required");
  if (!dir) return cli::fail(cli::kExitUsage, "--out-dir DIR is required");
  out.listen = *listen;
  out.out_dir = *dir;
  out.quiet = args.has("quiet");
  if (!seconds_option(args, "handshake-timeout", 3600, out.handshake_timeout) ||
      !seconds_option(args, "idle-timeout", 86400, out.idle_timeout) ||
      !seconds_option(args, "max-connection-time", 86400, out.max_connection_time) ||
      !seconds_option(args, "drain", 3600, out.drain)) {
    return cli::kExitUsage;
  }
  for (const auto& [name, low, high, value] :
       {std::tuple{"max-peers", 1L, 100000L, &out.max_peers},
        std::tuple{"max-transfer", 1L, 1L << 30, &out.max_transfer}}) {
    if (!args.has(name)) continue;
    const std::optional<long> number = cli::number_option(args, name, low, high);
    if (!number) return cli::kExitUsage;
    *value = static_cast<std::size_t>(*number);
  }
  if (args.has("writers")) {
    const std::optional<long> writers = cli::number_option(args, "writers", 1, 64);
    if (!writers) return cli::kExitUsage;
    out.writers = static_cast<int>(*writers);
  }
  if (args.value("max-skew") == "none") {
    out.max_skew_s.reset();
  } else if (args.has("max-skew")) {
    out.max_skew_s = cli::number_option(args, "max-skew", 0, 10L * 365 * 24 * 3600);
    if (!out.max_skew_s) return cli::kExitUsage;
  }
  struct stat st {};
  if (stat(out.out_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return cli::fail(cli::kExitFailed, "--out-dir " + out.out_dir + " is not a folder");
  }
  return cli::kExitOk;
}

int run_serve(const cli::Args& args) {
  Options options;
  if (const int rc = parse_options(args, options); rc != cli::kExitOk) return rc;
  auto master = std::make_shared<Master>();
  if (const int rc = cli::install_master(args, master->settings); rc != cli::kExitOk) return rc;
  std::signal(SIGPIPE, SIG_IGN);
  Server server(options, args, std::move(master));
  const int rc = server.run();
  LogQueue::instance().flush(kLogFlush);
  return rc;
}

}  // namespace

}  // namespace serve

namespace cli {

const Command kServeCommand{
    "serve",
    "answer many initiators over TCP and keep what each sends (responder role)",
    R"(usage: kzr serve --listen ADDR:PORT --out-dir DIR [--master-file F]
                 [--handshake-timeout S] [--idle-timeout S] [--max-connection-time S]
                 [--max-peers N] [--max-transfer BYTES] [--drain S] [--max-skew S|none]
                 [--writers N] [--quiet]

Plays the responder of the line protocol (kzr initiate --help) for every peer that
connects, in one process and one event loop. A peer first names itself with a line
"RID <6 lower-case hex digits>"; a refused peer gets one line "ERR <reason>" and the
connection closes. Each completed, verified transfer is written to
DIR/<rid>/<timestamp>-<n>.txt (the lines as kzr respond --recv writes them; n the
smallest free number from 0, claimed without replacing anything, so a restart overwrites
nothing) and synced before the peer gets its ACK. Nothing partial is ever visible under DIR, and a peer's folder is made
only for its first completed transfer.

  --listen ADDR:PORT       address to listen on: 127.0.0.1:7000, [::1]:7000, :7000
                           (every address), a host name; port 0 picks a free one
  --out-dir DIR            an existing folder for the files
  --master-file F          the master key file (default: the file named by
                           KZR_MASTER_FILE); SIGHUP reads it again
  --handshake-timeout S    seconds from connecting to OK (default 10)
  --idle-timeout S         seconds without a complete line (default 30)
  --max-connection-time S  seconds for the whole connection (default 300)
  --max-peers N            connections served at once (default 1024); more are refused
  --max-transfer BYTES     the most one transfer may hold (default 1048576)
  --drain S                after SIGTERM or SIGINT, seconds for open connections to end
                           (default 10)
  --max-skew S             as for kzr respond (default 300); none: any timestamp
  --writers N              threads writing files (default 4)
  --quiet                  no log line for a connection that ended OK

One JSON object per line on stderr: on listening ("event":"listening", "address"),
then one per connection: "time", "peer", "rid" (null before the RID line), "result",
"bytes_in", "bytes_out", "duration_ms" and, for OK, "file" (under DIR). The results:
  OK              the transfer is on disk and acknowledged
  AUTH_ERR_...    a library step failed (auth_makekey, auth_step2,
                  auth_step3_validcheck, decryptCertData): e.g. AUTH_ERR_MISMATCH for a
                  replayed message 3. A peer with a wrong master key gives up at
                  message 2, which it cannot verify: its connection ends CLOSED
  BAD_LINE        a line out of place or garbled (the peer got "ERR" if it was the first)
  BAD_TAG         a protected line or END fails its integrity check
  BAD_SEQ         a protected line dropped, repeated or reordered
  BAD_TEXT        a verified line whose text is not canonical Base64 or exact padding
  TOO_LONG        a handshake line over 64 characters, a line after OK over 32768,
                  or a transfer over --max-transfer
  SKEW            a derivation timestamp that is not a date or is outside --max-skew
  TIMEOUT         a deadline passed (handshake, idle or connection time)
  CLOSED          the peer closed the connection or it failed before the end
  BUSY            refused: another connection serves the same RID
  FULL            refused: --max-peers connections are open
  DRAINING        refused: the server is stopping
  DRAINED         still open at the end of --drain, closed
  WRITE_FAILED    the file could not be written (an "event":"write_failed" line says why)
  LINE_KEYS       the line keys could not be derived from the session key
For a connection whose file was written, "file" also when it ended otherwise (the peer
left before its ACK). Other lines: "event" "listen_skipped" (an address of --listen that
cannot be bound, with the "problem"; the start fails only when none can), "reload"
(SIGHUP; "result" OK, or FAILED with the "problem", the key in use kept; connections in
progress keep the settings they began with), "draining" (SIGTERM or SIGINT: no new
connections), "unacknowledged" (a "file" written after its connection ended),
"log_dropped" (the count of "lines" dropped while the log's reader did not keep up),
"drained" (the end of --drain) and "stopped".

Exit status: 0 after SIGTERM or SIGINT, 1 when it cannot start (the address, the
folder, the key file), 2 usage.
)",
    kServeOptions,
    0,
    serve::run_serve};

}  // namespace cli
