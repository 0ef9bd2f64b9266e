#include "channel.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace cli {

LineChannel::Read LineChannel::read_line(std::string& line) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
  for (;;) {
    const std::size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      if (nl > kMaxLine) return Read::kTooLong;
      line.assign(buffer_, 0, nl);
      buffer_.erase(0, nl + 1);
      return Read::kLine;
    }
    if (buffer_.size() > kMaxLine) return Read::kTooLong;

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Read::kTimeout;
    pollfd pfd{in_fd_, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Read::kError;
    }
    if (ready == 0) return Read::kTimeout;

    char chunk[4096];
    const ssize_t n = read(in_fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Read::kError;
    }
    if (n == 0) return buffer_.empty() ? Read::kClosed : Read::kCutOff;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

LineChannel::Write LineChannel::write_line(std::string_view text) {
  std::string out(text);
  out.push_back('\n');
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
  std::size_t done = 0;
  while (done < out.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Write::kTimeout;
    pollfd pfd{out_fd_, POLLOUT, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Write::kClosed;
    }
    if (ready == 0) return Write::kTimeout;
    if ((pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Write::kClosed;
    // A pipe that polls writable has room for PIPE_BUF bytes, so this write does not block.
    const std::size_t chunk = std::min<std::size_t>(PIPE_BUF, out.size() - done);
    const ssize_t n = write(out_fd_, out.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Write::kClosed;
    }
    done += static_cast<std::size_t>(n);
  }
  return Write::kOk;
}

}  // namespace cli
