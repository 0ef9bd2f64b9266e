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

  // timeout_ms bounds the wait for each line; a silent peer is an error, not a hang.
  LineChannel(int in_fd, int out_fd, int timeout_ms)
      : in_fd_(in_fd), out_fd_(out_fd), timeout_ms_(timeout_ms) {}

  enum class Read { kLine, kClosed, kCutOff, kTimeout, kTooLong, kError };
  // Reads one line without its "\n".
  Read read_line(std::string& line);
  // Writes text and "\n"; false when the peer has gone.
  bool write_line(std::string_view text);

 private:
  int in_fd_;
  int out_fd_;
  int timeout_ms_;
  std::string buffer_;
};

}  // namespace cli

#endif
