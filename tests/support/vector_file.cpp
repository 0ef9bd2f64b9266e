/*
 * Turns a vector text file into a list of cases and hands each one to a test's callback.
 * for_each_vector parses the whole file first, filling one VectorCase field by field and storing
 * it at a blank line, a section header or the end of the file; the callbacks run only after that.
 * Each accessor goes through text, which records the key it was asked for, and expect_all_read
 * compares that record with the fields once the callback has returned.
 */
#include "support/vector_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <utility>
#include <vector>

namespace kzr::test {

namespace {
// The carriage return is in the set, so in a file with CRLF line ends a blank line still ends a
// case.
std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}
}  // namespace

VectorCase::VectorCase(std::string file, int line, std::string section)
    : file_(std::move(file)), line_(line), section_(std::move(section)) {}

std::string VectorCase::where() const {
  return file_ + ":" + std::to_string(line_) + " [" + section_ + "]";
}

void VectorCase::add(const std::string& key, const std::string& value) {
  if (fields_.count(key) != 0) {
    ADD_FAILURE() << where() << ": field " << key << " given twice";
  }
  // After a duplicate is reported the later value wins.
  fields_[key] = value;
}

const std::string& VectorCase::text(const std::string& key) const {
  // Static, because the caller gets a reference that must outlive this call.
  static const std::string kEmpty;
  const auto it = fields_.find(key);
  if (it == fields_.end()) {
    ADD_FAILURE() << where() << ": no field " << key;
    return kEmpty;
  }
  read_.insert(key);
  return it->second;
}

Bytes VectorCase::bytes(const std::string& key) const { return from_hex(text(key)); }

unsigned long long VectorCase::number(const std::string& key) const {
  const std::string& value = text(key);
  char* end = nullptr;
  // Base 0 takes the radix from the prefix: 0x10 gives 16, 10 gives 10, and a leading zero means
  // octal, so 010 gives 8.
  const unsigned long long n = std::strtoull(value.c_str(), &end, 0);
  // An empty value needs its own test, since strtoull then leaves end on the terminator, as after
  // a good number.
  if (value.empty() || *end != '\0') {
    ADD_FAILURE() << where() << ": field " << key << " is not a number: " << value;
  }
  return n;
}

void VectorCase::expect_all_read() const {
  for (const auto& [key, value] : fields_) {
    if (read_.count(key) == 0) {
      ADD_FAILURE() << where() << ": field " << key << " was never read";
    }
  }
}

void for_each_vector(const std::string& name, const std::function<void(const VectorCase&)>& fn) {
  const std::string path = std::string(TEST_VECTOR_DIR) + "/" + name;
  std::ifstream in(path);
  ASSERT_TRUE(in) << "cannot open " << path;

  std::vector<VectorCase> cases;
  std::string section;
  std::string line;
  int line_no = 0;
  VectorCase current(name, 1, section);
  auto finish = [&] {
    if (!current.empty()) cases.push_back(current);
  };
  while (std::getline(in, line)) {
    ++line_no;
    const std::string t = trim(line);
    if (t.empty()) {
      finish();
      current = VectorCase(name, line_no + 1, section);
      continue;
    }
    if (t[0] == '#') continue;
    if (t.front() == '[' && t.back() == ']') {
      finish();
      section = t.substr(1, t.size() - 2);
      current = VectorCase(name, line_no + 1, section);
      continue;
    }
    const auto eq = t.find('=');
    if (eq == std::string::npos) {
      ADD_FAILURE() << name << ":" << line_no << ": not a field: " << t;
      continue;
    }
    // Starting afresh at the first field makes where() name that field's line, even when comments
    // came before it.
    if (current.empty()) current = VectorCase(name, line_no, section);
    std::string value = trim(t.substr(eq + 1));
    // A lone quote is both first and last character; the length test keeps it as it stands.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    current.add(trim(t.substr(0, eq)), value);
  }
  finish();
  ASSERT_FALSE(cases.empty()) << path << " holds no case";
  for (const VectorCase& c : cases) {
    SCOPED_TRACE(c.where());
    fn(c);
    c.expect_all_read();
  }
}

}  // namespace kzr::test
