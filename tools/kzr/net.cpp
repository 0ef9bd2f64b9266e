/*
 * Resolves addresses, opens TCP sockets and moves bytes between non-blocking sockets and line
 * buffers. resolve yields the addresses that listen_on and the connect functions take, and a
 * Poller then tells which sockets are ready, by the key each was registered with. On readiness,
 * read_available fills a LineBuffer from which next takes lines, while write_available drains a
 * string of pending output. Polling is level-triggered throughout, which is what lets reading stop
 * early and leave the rest for the next round. Functions that return a descriptor hand its
 * ownership to the caller.
 */
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/epoll.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

namespace net {

std::vector<Address> resolve(std::string_view host_port, bool passive, std::string& error) {
  std::string host;
  std::string_view port;
  if (host_port.starts_with('[')) {
    const std::size_t close = host_port.find(']');
    if (close == std::string_view::npos || host_port.substr(close + 1, 1) != ":") {
      error = "'" + std::string(host_port) + "' is not [IPv6 address]:PORT";
      return {};
    }
    // For [::1]:7000 the bracket closes at 4, so the host is ::1 and the port starts at 6.
    host = host_port.substr(1, close - 1);
    port = host_port.substr(close + 2);
  } else {
    const std::size_t colon = host_port.rfind(':');
    // A second colon means a bare IPv6 address such as ::1, where host and port cannot be told
    // apart.
    if (colon == std::string_view::npos || host_port.find(':') != colon) {
      error = "'" + std::string(host_port) + "' is not HOST:PORT (an IPv6 address goes in [ ])";
      return {};
    }
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  // The checks run in this order so that std::stoul sees one to five digits and can neither throw
  // nor overflow.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos ||
      std::stoul(std::string(port)) > 65535) {
    error = "'" + std::string(host_port) + "' has no port from 0 to 65535";
    return {};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming the socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  const std::string port_text(port);
  // A null host means the wildcard address with AI_PASSIVE and the loopback address without it.
  const int rc =
      getaddrinfo(host.empty() ? nullptr : host.c_str(), port_text.c_str(), &hints, &found);
  if (rc != 0) {
    error = "cannot resolve '" + host + "': " + gai_strerror(rc);
    return {};
  }
  std::vector<Address> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Address address;
    // Copied out because freeaddrinfo releases the list; sockaddr_storage has room for an address
    // of either family.
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    out.push_back(address);
  }
  freeaddrinfo(found);
  return out;
}

// Any family but AF_INET6 is read as IPv4.
std::string to_string(const Address& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (address.storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address.storage);
    inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  const auto& in4 = reinterpret_cast<const sockaddr_in&>(address.storage);
  inet_ntop(AF_INET, &in4.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(in4.sin_port));
}

namespace {

bool set_nonblocking(int fd, bool on) {
  // The current flags are read first so that only O_NONBLOCK changes.
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

// Only a failing socket call gives -1; the options set afterwards are best effort.
int new_socket(const Address& address) {
  const int fd = socket(address.storage.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  // The protocol is one short line at a time, each waited for by the other side.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string system_error(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

int listen_on(const Address& address, std::string& error) {
  const int fd = new_socket(address);
  const int one = 1;
  // The first failing step ends the chain with errno describing it. SO_REUSEADDR lets a restarted
  // server bind while old connections linger in TIME_WAIT, and IPV6_V6ONLY lets the IPv4 and IPv6
  // wildcards listen on the same port side by side.
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      (address.storage.ss_family == AF_INET6 &&
       setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
      bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 ||
      listen(fd, SOMAXCONN) != 0 || !set_nonblocking(fd, true)) {
    // The message is built before close, which may overwrite errno.
    error = system_error(("cannot listen on " + to_string(address)).c_str());
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

int accept_nonblocking(int listener, Address& from) {
  // accept reads this as the room available and overwrites it with the real length.
  from.length = sizeof from.storage;
  auto* address = reinterpret_cast<sockaddr*>(&from.storage);
#if defined(__linux__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
  // Setting both flags in the call leaves no moment in which another thread's fork and exec could
  // inherit the descriptor.
  return accept4(listener, address, &from.length, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
  const int fd = accept(listener, address, &from.length);
  if (fd >= 0) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    set_nonblocking(fd, true);
  }
  return fd;
#endif
}

// After a bind to port 0 this tells which port the system chose.
Address local_address(int fd) {
  Address address;
  address.length = sizeof address.storage;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address.storage), &address.length);
  return address;
}

// EINPROGRESS counts as success. The caller waits until the socket is writable and then asks
// SO_ERROR how the attempt ended.
int connect_nonblocking(const Address& address) {
  const int fd = new_socket(address);
  if (fd < 0) return -1;
  if (!set_nonblocking(fd, true) ||
      (connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 &&
       errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Tries the addresses in the resolver's order. timeout_ms applies to each one separately, and
// error keeps the reason of the last that failed.
int connect_to(std::string_view host_port, int timeout_ms, std::string& error) {
  const std::vector<Address> addresses = resolve(host_port, false, error);
  if (addresses.empty()) return -1;
  for (const Address& address : addresses) {
    const int fd = connect_nonblocking(address);
    if (fd < 0) {
      error = system_error(("cannot connect to " + to_string(address)).c_str());
      continue;
    }
    pollfd pfd{fd, POLLOUT, 0};
    int ready = 0;
    while ((ready = poll(&pfd, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    // Writable only means that the attempt has ended; SO_ERROR holds its result, for example
    // ECONNREFUSED. Blocking mode comes back only once the connection stands.
    int failure = 0;
    socklen_t length = sizeof failure;
    if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) == 0 &&
        failure == 0 && set_nonblocking(fd, false)) {
      return fd;
    }
    // A timeout sets no errno of its own, so one is put there for system_error to print.
    errno = ready == 0 ? ETIMEDOUT : failure;
    error = system_error(("cannot connect to " + to_string(address)).c_str());
    close(fd);
  }
  return -1;
}

// A process may raise its soft limit up to the hard one without privileges. When it fails, the old
// limit simply stays.
void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

namespace {

#if defined(__linux__)
// The kernel keeps the set of sockets and hands each key back in data.u64, so no table is needed
// here. Without EPOLLET the events are level-triggered.
class EpollPoller final : public Poller {
 public:
  EpollPoller() : fd_(epoll_create1(EPOLL_CLOEXEC)) {}
  ~EpollPoller() override {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool add(int fd, std::uint64_t key, bool want_write) override {
    return control(EPOLL_CTL_ADD, fd, key, want_write);
  }
  bool modify(int fd, std::uint64_t key, bool want_write) override {
    return control(EPOLL_CTL_MOD, fd, key, want_write);
  }
  void remove(int fd) override { epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr); }
  bool wait(int timeout_ms, std::vector<Event>& events) override {
    // With more than 256 sockets ready, the others are reported by later calls.
    epoll_event ready[256];
    const int n = epoll_wait(fd_, ready, 256, timeout_ms);
    events.clear();
    // An interrupted wait returns true with no events, so a caller's loop just goes round again.
    if (n < 0) return errno == EINTR;
    for (int i = 0; i < n; ++i) {
      const std::uint32_t e = ready[i].events;
      events.push_back(
          {ready[i].data.u64, (e & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0, (e & EPOLLOUT) != 0});
    }
    return true;
  }

 private:
  bool control(int op, int fd, std::uint64_t key, bool want_write) {
    epoll_event event{};
    // A modify replaces the whole mask, so EPOLLIN is named each time. EPOLLHUP and EPOLLERR are
    // reported without being asked for.
    event.events = EPOLLIN | (want_write ? EPOLLOUT : 0U);
    event.data.u64 = key;
    return epoll_ctl(fd_, op, fd, &event) == 0;
  }
  int fd_;
};
#else
// fds_ and keys_ run in parallel, and index_ maps a descriptor to its position in both. Every
// change must keep the three in step, and a descriptor must be removed before it is added again.
class PollPoller final : public Poller {
 public:
  bool ok() const { return true; }
  bool add(int fd, std::uint64_t key, bool want_write) override {
    index_[fd] = fds_.size();
    fds_.push_back({fd, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0});
    keys_.push_back(key);
    return true;
  }
  bool modify(int fd, std::uint64_t key, bool want_write) override {
    const auto it = index_.find(fd);
    if (it == index_.end()) return false;
    fds_[it->second].events = static_cast<short>(POLLIN | (want_write ? POLLOUT : 0));
    keys_[it->second] = key;
    return true;
  }
  void remove(int fd) override {
    const auto it = index_.find(fd);
    if (it == index_.end()) return;
    const std::size_t i = it->second;
    index_.erase(it);
    // With descriptors 5, 6, 7, removing 5 moves 7 to position 0 and sets index_[7] to 0, so a
    // removal shifts nothing else.
    if (i + 1 != fds_.size()) {  // the last entry takes the freed place
      fds_[i] = fds_.back();
      keys_[i] = keys_.back();
      index_[fds_[i].fd] = i;
    }
    fds_.pop_back();
    keys_.pop_back();
  }
  bool wait(int timeout_ms, std::vector<Event>& events) override {
    events.clear();
    const int n = poll(fds_.data(), static_cast<nfds_t>(fds_.size()), timeout_ms);
    if (n < 0) return errno == EINTR;
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      const short e = fds_[i].revents;
      if (e == 0) continue;
      // POLLNVAL, a descriptor that is not open, counts as readable too, so that the following
      // read reports it.
      events.push_back(
          {keys_[i], (e & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0, (e & POLLOUT) != 0});
    }
    return true;
  }

 private:
  std::vector<pollfd> fds_;
  std::vector<std::uint64_t> keys_;
  std::unordered_map<int, std::size_t> index_;
};
#endif

}  // namespace

std::unique_ptr<Poller> Poller::create() {
#if defined(__linux__)
  auto poller = std::make_unique<EpollPoller>();
#else
  auto poller = std::make_unique<PollPoller>();
#endif
  if (!poller->ok()) return nullptr;
  return poller;
}

// The search resumes at scanned_, so a line that arrives in many pieces is not scanned again from
// its start. After "ab\ncd" the first call takes "ab" and sets both offsets to 3; the second finds
// nothing and moves scanned_ to 5. kTooLong takes nothing out of the buffer.
LineBuffer::Next LineBuffer::next(std::string& line) {
  const std::size_t nl = buffer_.find('\n', scanned_);
  if (nl == std::string::npos) {
    scanned_ = buffer_.size();
    // An unfinished line is refused as soon as it exceeds the limit, without waiting for its end.
    // A line of exactly max_line_ bytes still passes.
    return size() > max_line_ ? Next::kTooLong : Next::kNone;
  }
  if (nl - start_ > max_line_) return Next::kTooLong;
  line.assign(buffer_, start_, nl - start_);
  start_ = scanned_ = nl + 1;
  return Next::kLine;
}

void LineBuffer::append(const char* data, std::size_t n) {
  // Taking a line only moves the offset; the taken bytes go once they are at least half the
  // buffer, so each byte is moved about once however short the lines.
  if (start_ > 0 && start_ >= buffer_.size() - start_) {
    buffer_.erase(0, start_);
    // scanned_ is never below start_, so this cannot wrap.
    scanned_ -= start_;
    start_ = 0;
  }
  buffer_.append(data, n);
}

// kClosed and kError can follow bytes appended earlier in the same call, so into may hold new
// lines even then.
Drain read_available(int fd, LineBuffer& into, std::uint64_t& bytes, std::size_t limit) {
  char chunk[16384];
  std::size_t taken = 0;
  while (taken < limit) {
    // With a limit of 20000 the first read asks for 16384 bytes and the second for 3616. want is
    // never 0, so a read of 0 does mean that the peer has closed.
    const std::size_t want = std::min(sizeof chunk, limit - taken);
    const ssize_t n = read(fd, chunk, want);
    if (n > 0) {
      into.append(chunk, static_cast<std::size_t>(n));
      bytes += static_cast<std::uint64_t>(n);
      taken += static_cast<std::size_t>(n);
      // A short read emptied the socket; readiness is level-triggered, so anything that comes
      // after, or the peer's close, is reported again. Saves a read that fails with EAGAIN.
      if (static_cast<std::size_t>(n) < want) return Drain::kMore;
      continue;
    }
    if (n == 0) return Drain::kClosed;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Drain::kMore : Drain::kError;
  }
  return Drain::kMore;
}

// True with out not empty means that the socket is full; the caller keeps the rest and tries again
// once it is writable.
bool write_available(int fd, std::string& out, std::uint64_t& bytes) {
  while (!out.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that would
    // end the process.
    const ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    out.erase(0, static_cast<std::size_t>(n));
    bytes += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace net
