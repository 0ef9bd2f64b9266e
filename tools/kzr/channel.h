// Lines of text to and from the peer over a pair of file descriptors (stdin/stdout, or pipes).
#ifndef KZR_TOOLS_KZR_CHANNEL_H
#define KZR_TOOLS_KZR_CHANNEL_H

#include <string>
#include <string_view>

namespace cli {

class LineChannel {
 public:
  // A line longer than this many characters is refused rather than buffered without bound.
  static constexpr std::size_t kMaxLine = 32768;

  // timeout_ms bounds the wait for each line in either direction.
  LineChannel(int in_fd, int out_fd, int timeout_ms)
      : in_fd_(in_fd), out_fd_(out_fd), timeout_ms_(timeout_ms) {}

  enum class Read { kLine, kClosed, kCutOff, kTimeout, kTooLong, kError };
  // Reads one line without its "\n".
  Read read_line(std::string& line);
  enum class Write { kOk, kClosed, kTimeout };
  // Writes text and "\n"; a peer that stops reading is a timeout, not a hang.
  Write write_line(std::string_view text);

 private:
  int in_fd_;
  int out_fd_;
  int timeout_ms_;
  std::string buffer_;
};

}  // namespace cli

#endif
