// The line buffer of kzr serve's non-blocking connections.
#include "net.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Next = net::LineBuffer::Next;

// Stops at the first result other than kLine, so a line that is too long ends the loop just as an
// empty buffer does; tests that care which it was call next themselves.
std::vector<std::string> take_all(net::LineBuffer& in) {
  std::vector<std::string> lines;
  std::string line;
  while (in.next(line) == Next::kLine) lines.push_back(line);
  return lines;
}

TEST(LineBuffer, LinesSplitAcrossAppends) {
  net::LineBuffer in(100);
  std::vector<std::string> lines;
  const std::string text = "first\n\nthird line\nfour";
  for (const char c : text) {  // one byte at a time: every split point
    in.append(&c, 1);
    for (std::string& line : take_all(in)) lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "", "third line"}));
  // The unfinished "four" stays buffered until the rest of its line comes.
  EXPECT_EQ(in.size(), 4U);
  in.append("th\n", 3);
  EXPECT_EQ(take_all(in), std::vector<std::string>{"fourth"});
  EXPECT_EQ(in.size(), 0U);
}

TEST(LineBuffer, ManyShortLinesKeepTheirOrder) {
  // The longest line has four digits, so the limit of 10 is not met, although far more than 10
  // bytes wait in the buffer.
  net::LineBuffer in(10);
  std::string chunk;
  for (int i = 0; i < 5000; ++i) chunk += std::to_string(i) + "\n";
  std::vector<std::string> lines;
  // Appends between takes, so the taken bytes are dropped while unread ones stay.
  for (std::size_t at = 0; at < chunk.size(); at += 777) {
    in.append(chunk.data() + at, std::min<std::size_t>(777, chunk.size() - at));
    std::string line;
    // A chunk of 777 bytes holds about 155 four-digit lines but at most 50 are taken, so unread
    // lines pile up across appends.
    for (int k = 0; k < 50 && in.next(line) == Next::kLine; ++k) lines.push_back(line);
  }
  for (std::string& line : take_all(in)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5000U);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(lines[static_cast<std::size_t>(i)], std::to_string(i));
}

TEST(LineBuffer, TooLongCountsOnlyTheUntakenLine) {
  struct Case {
    const char* name;
    std::string text;
    // The result of the call after "a" is taken. Counting the taken bytes too would make
    // "a\n12345678" 10 long and wrongly over the limit of 8.
    Next second;
  };
  const Case cases[] = {
      {"line at the limit", "a\n12345678\n", Next::kLine},
      {"line over the limit", "a\n123456789\n", Next::kTooLong},
      {"partial line at the limit", "a\n12345678", Next::kNone},
      {"partial line over the limit", "a\n123456789", Next::kTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::LineBuffer in(8);
    in.append(c.text.data(), c.text.size());
    std::string line;
    ASSERT_EQ(in.next(line), Next::kLine);
    EXPECT_EQ(line, "a");
    EXPECT_EQ(in.next(line), c.second);
  }
}

TEST(LineBuffer, RaisedLimitAndClear) {
  net::LineBuffer in(4);
  in.append("123456\n", 7);
  std::string line;
  EXPECT_EQ(in.next(line), Next::kTooLong);
  // The refused line was not dropped: with the limit raised from 4 to 8, the same six characters
  // come out.
  in.set_max_line(8);
  ASSERT_EQ(in.next(line), Next::kLine);
  EXPECT_EQ(line, "123456");
  in.append("rest", 4);
  // Without the clear, the next line would read "restx".
  in.clear();
  in.append("x\n", 2);
  EXPECT_EQ(take_all(in), std::vector<std::string>{"x"});
}

}  // namespace
