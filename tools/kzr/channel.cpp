/*
 * Moves whole lines over two file descriptors, with one deadline for each line. read_line gathers
 * bytes in buffer_ until a newline is there and leaves whatever follows it for the next call,
 * while write_line keeps nothing between calls. Both recompute the time left before each transfer,
 * so a peer that trickles bytes cannot stretch the limit.
 */
#include "channel.h"

#include <chrono>

#include "os.h"

namespace cli {

namespace {

// The milliseconds left until deadline; 0 or less when it has passed.
long long left_until(std::chrono::steady_clock::time_point deadline) {
  // The cast drops fractions, so 0.9 ms left counts as 0 and thus as passed.
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now())
      .count();
}

}  // namespace

LineChannel::Read LineChannel::read_line(std::string& line) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
  for (;;) {
    // Looking in the buffer before the clock means a line that has already arrived is returned
    // even when no time is left.
    const std::size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      // The long line stays in buffer_, so a further call gives the same answer.
      if (nl > kMaxLine) return Read::kTooLong;
      line.assign(buffer_, 0, nl);
      buffer_.erase(0, nl + 1);
      return Read::kLine;
    }
    // Checked before every read, this keeps buffer_ at 32768 + 4096 = 36864 bytes or fewer.
    if (buffer_.size() > kMaxLine) return Read::kTooLong;

    const long long left = left_until(deadline);
    if (left <= 0) return Read::kTimeout;
    char chunk[4096];
    const Transfer got = read_within(in_fd_, chunk, sizeof chunk, static_cast<int>(left));
    switch (got.status) {
      case Transfer::kAgain:
        continue;
      case Transfer::kTimeout:
        return Read::kTimeout;
      case Transfer::kError:
        return Read::kError;
      case Transfer::kEnd:
        // Bytes without a newline at the end of input are a line cut short, not a clean close.
        return buffer_.empty() ? Read::kClosed : Read::kCutOff;
      case Transfer::kDone:
        buffer_.append(chunk, got.bytes);
        break;
    }
  }
}

LineChannel::Write LineChannel::write_line(std::string_view text) {
  std::string out(text);
  out.push_back('\n');
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
  std::size_t done = 0;
  while (done < out.size()) {
    const long long left = left_until(deadline);
    // Part of the line may already be out by now, so the peer can be left holding an incomplete
    // one.
    if (left <= 0) return Write::kTimeout;
    const Transfer put =
        write_within(out_fd_, out.data() + done, out.size() - done, static_cast<int>(left));
    switch (put.status) {
      case Transfer::kAgain:
        continue;
      case Transfer::kTimeout:
        return Write::kTimeout;
      case Transfer::kDone:
        done += put.bytes;
        break;
      case Transfer::kEnd:
      case Transfer::kError:
        return Write::kClosed;
    }
  }
  return Write::kOk;
}

}  // namespace cli
