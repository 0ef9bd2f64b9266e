// What kzr asks of the operating system beyond the standard library, in one file per system:
// os_posix.cpp and os_windows.cpp. The rest of the program is the same on both.
#ifndef KZR_TOOLS_KZR_OS_H
#define KZR_TOOLS_KZR_OS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "cli.h"

namespace cli {

// Once, before anything else: the standard streams carry bytes unchanged, and a file that
// outgrows its size limit fails its write instead of ending the process without a word.
void prepare_process();

// A write to a peer that has gone away fails and is reported, instead of ending the process.
void ignore_broken_pipes();

#ifdef _WIN32
inline constexpr const char* kPathSeparators = "/\\";
#else
inline constexpr const char* kPathSeparators = "/";
#endif
// ".<name>.<random hex>.tmp" beside target, for a new file that is renamed over it.
std::optional<std::string> temp_name_beside(const std::string& target);

// What a path names; a symbolic link (a reparse point on Windows) is not followed.
enum class PathKind { kMissing, kRegular, kLink, kOther };
PathKind path_kind(const std::string& path);

// Opens a key file for reading. Refuses, with a message that says how to mend it, what is not a
// regular file, what another user owns and what others may use. Returns an exit code.
int open_key_file(const std::string& path, int& fd);

// One read or write of a line channel, waiting at most timeout_ms for the other end.
struct Transfer {
  enum Status { kDone, kEnd, kTimeout, kAgain, kError };
  Status status;
  std::size_t bytes = 0;  // with kDone
};
Transfer read_within(int fd, char* buf, std::size_t size, int timeout_ms);
Transfer write_within(int fd, const char* buf, std::size_t size, int timeout_ms);

// The responder of kzr demo, in a process of its own joined to this one by a pipe each way.
class DemoProcess {
 public:
  DemoProcess() = default;
  DemoProcess(const DemoProcess&) = delete;
  DemoProcess& operator=(const DemoProcess&) = delete;
  ~DemoProcess();

  // Each returns an exit code and has printed the problem when it is not kExitOk.
  int open_pipes();
  // Starts the responder with the master settings (key, then IV). Where the system forks, it
  // runs responder(in_fd, out_fd) and wipes master before it ends; on Windows this program starts
  // again as kzr demo --rid RID --responder-pipes (see join_demo_initiator).
  int start(std::span<const std::uint8_t> rid, SecretBytes& master,
            const std::function<int(int in_fd, int out_fd)>& responder);
  int to_responder() const { return to_responder_; }
  int from_responder() const { return from_responder_; }
  // Closes this side's ends, so that a waiting responder sees the end, and waits for it; true
  // when it succeeded.
  bool finish();

 private:
  int to_responder_ = -1;
  int from_responder_ = -1;
  std::intptr_t child_in_ = -1;  // the responder's ends until it has them
  std::intptr_t child_out_ = -1;
  std::intptr_t process_ = -1;
};

#ifdef _WIN32
// In the process that DemoProcess::start started: opens the pipes named by --responder-pipes and
// reads the master settings from the first. Returns an exit code.
int join_demo_initiator(const std::string& pipes, SecretBytes& master, int& in_fd, int& out_fd);
#endif

}  // namespace cli

#endif
