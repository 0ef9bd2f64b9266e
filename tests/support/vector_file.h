// Reader for the test-vector text files under tests/vectors:
//   # comment          (names the source)
//   [Section]          applies to the cases after it
//   Key = value        one field of the current case; a blank line ends the case
// A value in double quotes is text (quotes stripped, may be empty); anything else is hex or a
// number, read by the test. A field the test never reads fails the case.
#ifndef KZR_TESTS_SUPPORT_VECTOR_FILE_H
#define KZR_TESTS_SUPPORT_VECTOR_FILE_H

#include <functional>
#include <map>
#include <set>
#include <string>

#include "support/hex.h"

namespace kzr::test {

class VectorCase {
 public:
  VectorCase(std::string file, int line, std::string section);

  // "file:line [section]" for SCOPED_TRACE.
  std::string where() const;
  const std::string& section() const { return section_; }
  bool has(const std::string& key) const { return fields_.count(key) != 0; }

  // Each accessor marks the field as read; a missing field fails the test.
  const std::string& text(const std::string& key) const;
  Bytes bytes(const std::string& key) const;   // hex
  unsigned long long number(const std::string& key) const;  // decimal or 0x-hex

  void add(const std::string& key, const std::string& value);
  bool empty() const { return fields_.empty(); }
  // Fails the current test for every field no accessor has read.
  void expect_all_read() const;

 private:
  std::string file_;
  int line_;
  std::string section_;
  std::map<std::string, std::string> fields_;
  mutable std::set<std::string> read_;
};

// Runs fn on every case of tests/vectors/<name> under SCOPED_TRACE(where()), then checks that
// every field was read. Fails the test if the file is missing or holds no case.
void for_each_vector(const std::string& name, const std::function<void(const VectorCase&)>& fn);

}  // namespace kzr::test

#endif
