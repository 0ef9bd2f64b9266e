// The cipher paths of this build and CPU, for the assurance tests that run once on each.
#ifndef KZR_TESTS_ASSURANCE_CIPHER_PATHS_H
#define KZR_TESTS_ASSURANCE_CIPHER_PATHS_H

#include <ostream>
#include <vector>

#include "aes_internal.h"

namespace kzr::test {

struct CipherPath {
  const char* name;
  cipher::Path path;
};

// The table and portable paths always; the others where the CPU has their instructions and the
// build includes them.
inline std::vector<CipherPath> cipher_paths() {
  std::vector<CipherPath> paths = {{"table", cipher::Path::kTable},
                                   {"portable", cipher::Path::kPortable}};
  if (cipher::vperm_available()) paths.push_back({"vperm", cipher::Path::kVperm});
  if (cipher::hardware_available()) paths.push_back({"hardware", cipher::Path::kHardware});
  if (cipher::vaes_available()) paths.push_back({"vaes", cipher::Path::kVaes});
  if (cipher::vaes512_available()) paths.push_back({"vaes512", cipher::Path::kVaes512});
  return paths;
}

inline void PrintTo(const CipherPath& path, std::ostream* os) { *os << path.name; }

// Every cipher call takes `path` while this lives; then the library's own choice again.
class OnPath {
 public:
  explicit OnPath(const CipherPath& path) : before_(cipher::active_path()) {
    cipher::set_path(path.path);
  }
  ~OnPath() { cipher::set_path(before_); }
  OnPath(const OnPath&) = delete;
  OnPath& operator=(const OnPath&) = delete;

 private:
  cipher::Path before_;
};

}  // namespace kzr::test

#endif
