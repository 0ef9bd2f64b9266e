// TCP for kzr serve, kzr connect and the load tool (POSIX): addresses, listening and connecting
// sockets, readiness polling and the line buffer of a non-blocking connection.
#ifndef KZR_TOOLS_KZR_NET_H
#define KZR_TOOLS_KZR_NET_H

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The addresses of "HOST:PORT" or "[IPv6]:PORT" (a name or a numeric host, a numeric port); an
// empty host is every local address. On failure error says why.
std::vector<Address> resolve(std::string_view host_port, bool passive, std::string& error);

// "127.0.0.1:7000" or "[::1]:7000".
std::string to_string(const Address& address);

// A non-blocking socket listening on the address; -1 with error set.
int listen_on(const Address& address, std::string& error);
// Takes a connection from a listening socket, non-blocking and closed on exec; -1 as accept.
int accept_nonblocking(int listener, Address& from);
// The address a socket is bound to.
Address local_address(int fd);

// A blocking connection to the first address of host_port that answers within timeout_ms; -1
// with error set.
int connect_to(std::string_view host_port, int timeout_ms, std::string& error);
// Starts a non-blocking connection; -1 when it cannot even start.
int connect_nonblocking(const Address& address);

// Lifts the soft limit of open files to the hard limit: a server of many peers needs one each.
void raise_open_file_limit();

// Readiness of many sockets: epoll where it exists, else poll.
class Poller {
 public:
  struct Event {
    std::uint64_t key;
    bool readable;  // also set on hang-up and error, which a read then reports
    bool writable;
  };
  static std::unique_ptr<Poller> create();
  virtual ~Poller() = default;
  // Each returns false when the system refuses.
  virtual bool add(int fd, std::uint64_t key, bool want_write) = 0;
  virtual bool modify(int fd, std::uint64_t key, bool want_write) = 0;
  virtual void remove(int fd) = 0;
  // Waits up to timeout_ms (-1: without end) and fills events; false on an error but EINTR.
  virtual bool wait(int timeout_ms, std::vector<Event>& events) = 0;
};

// The bytes a non-blocking connection has received and not yet taken as lines.
class LineBuffer {
 public:
  explicit LineBuffer(std::size_t max_line) : max_line_(max_line) {}
  enum class Next { kLine, kNone, kTooLong };
  // Takes the next complete line (without its "\n") out of the buffer.
  Next next(std::string& line);
  void append(const char* data, std::size_t n);
  std::size_t size() const { return buffer_.size() - start_; }
  void set_max_line(std::size_t max_line) { max_line_ = max_line; }
  void clear() {
    buffer_.clear();
    start_ = scanned_ = 0;
  }

 private:
  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;    // the bytes before it are taken; dropped on a later append
  std::size_t scanned_ = 0;  // no "\n" from start_ to this offset
};

// What reading a non-blocking socket into a buffer found.
enum class Drain { kMore, kClosed, kError };
// Reads what the socket holds (kMore), or finds the peer closed or an error; counts the bytes.
// Takes at most limit bytes, so one peer cannot keep the loop nor grow its buffer past what it
// may hold; for level-triggered readiness.
Drain read_available(int fd, LineBuffer& into, std::uint64_t& bytes, std::size_t limit);

// Sends as much of out as the socket takes now and drops it from out; false on an error.
bool write_available(int fd, std::string& out, std::uint64_t& bytes);

}  // namespace net

#endif
