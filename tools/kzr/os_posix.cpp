#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "os.h"

namespace cli {

void prepare_process() {
  // A file that outgrows RLIMIT_FSIZE then fails its write with EFBIG, which is reported and
  // cleaned up, instead of ending the process without a word.
  std::signal(SIGXFSZ, SIG_IGN);
}

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

PathKind path_kind(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return PathKind::kMissing;
  if (S_ISREG(st.st_mode)) return PathKind::kRegular;
  return S_ISLNK(st.st_mode) ? PathKind::kLink : PathKind::kOther;
}

bool os_random(std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void keep_out_of_core_dumps() {
  // Best effort: a process that cannot change these still runs, as before.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

// As ssh does with private keys.
int open_key_file(const std::string& path, int& fd) {
  keep_out_of_core_dumps();
  // Without O_NONBLOCK a FIFO would wait here for a writer; the type check below refuses it.
  fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return fail(kExitFailed, "cannot open key file " + path + ": " + std::strerror(errno));
  }
  struct stat st {};
  std::string problem;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    problem = "key file " + path + " is not a regular file";
  } else if (st.st_uid != geteuid()) {
    problem = "key file " + path + " belongs to uid " + std::to_string(st.st_uid) +
              ", not to you (uid " + std::to_string(geteuid()) + "); use a copy of your own";
  } else if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    problem = "key file " + path + " is open to others (mode " + mode +
              "); make it private with: chmod 600 " + path;
  }
  if (problem.empty()) return kExitOk;
  close(fd);
  fd = -1;
  return fail(kExitFailed, problem);
}

Transfer read_within(int fd, char* buf, std::size_t size, int timeout_ms) {
  pollfd pfd{fd, POLLIN, 0};
  const int ready = poll(&pfd, 1, timeout_ms);
  if (ready < 0) return {errno == EINTR ? Transfer::kAgain : Transfer::kError};
  if (ready == 0) return {Transfer::kTimeout};
  const ssize_t n = read(fd, buf, size);
  if (n < 0) return {errno == EINTR || errno == EAGAIN ? Transfer::kAgain : Transfer::kError};
  if (n == 0) return {Transfer::kEnd};
  return {Transfer::kDone, static_cast<std::size_t>(n)};
}

Transfer write_within(int fd, const char* buf, std::size_t size, int timeout_ms) {
  pollfd pfd{fd, POLLOUT, 0};
  const int ready = poll(&pfd, 1, timeout_ms);
  if (ready < 0) return {errno == EINTR ? Transfer::kAgain : Transfer::kError};
  if (ready == 0) return {Transfer::kTimeout};
  if ((pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return {Transfer::kError};
  // A pipe that polls writable has room for PIPE_BUF bytes, so this write does not block.
  const ssize_t n = write(fd, buf, std::min<std::size_t>(PIPE_BUF, size));
  if (n < 0) return {errno == EINTR || errno == EAGAIN ? Transfer::kAgain : Transfer::kError};
  return {Transfer::kDone, static_cast<std::size_t>(n)};
}

DemoProcess::~DemoProcess() {
  for (const std::intptr_t fd :
       {std::intptr_t{to_responder_}, std::intptr_t{from_responder_}, child_in_, child_out_}) {
    if (fd >= 0) close(static_cast<int>(fd));
  }
}

int DemoProcess::open_pipes() {
  int to_responder[2];
  int to_initiator[2];
  if (pipe2(to_responder, O_CLOEXEC) != 0 || pipe2(to_initiator, O_CLOEXEC) != 0) {
    return fail(kExitFailed, std::string("cannot create pipes: ") + std::strerror(errno));
  }
  child_in_ = to_responder[0];
  to_responder_ = to_responder[1];
  from_responder_ = to_initiator[0];
  child_out_ = to_initiator[1];
  return kExitOk;
}

int DemoProcess::start(std::span<const std::uint8_t>, SecretBytes& master,
                       const std::function<int(int, int)>& responder) {
  // The responder gets the master settings through the fork.
  const pid_t child = fork();
  if (child < 0) return fail(kExitFailed, std::string("cannot fork: ") + std::strerror(errno));
  const int in_fd = static_cast<int>(child_in_);
  const int out_fd = static_cast<int>(child_out_);
  if (child == 0) {
    close(to_responder_);
    close(from_responder_);
    const int rc = responder(in_fd, out_fd);
    master.wipe();
    _exit(rc);
  }
  process_ = child;
  close(in_fd);
  close(out_fd);
  child_in_ = child_out_ = -1;
  return kExitOk;
}

bool DemoProcess::finish() {
  close(to_responder_);
  close(from_responder_);
  to_responder_ = from_responder_ = -1;
  int status = 0;
  while (waitpid(static_cast<pid_t>(process_), &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == kExitOk;
}

namespace {

// The name under /proc of an open file, to link a file without a name.
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The folder a file is created in and synced after it is renamed.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

// The signals that end a run early; each removes the named temporary file first.
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGTERM};
char g_doomed_path[PATH_MAX];
volatile sig_atomic_t g_doomed = 0;

extern "C" void remove_doomed_file(int signal_number) {
  if (g_doomed != 0) unlink(g_doomed_path);
  raise(signal_number);  // SA_RESETHAND: now the default action, once this handler returns
}

// Until disarm_doomed_file, the ending signals remove path before they end the process; a signal
// that was ignored stays ignored. One such file at a time.
bool arm_doomed_file(const std::string& path) {
  if (path.size() >= sizeof g_doomed_path) return false;
  std::memcpy(g_doomed_path, path.c_str(), path.size() + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);  // the handler sees the path once armed
  g_doomed = 1;
  struct sigaction action {};
  action.sa_handler = remove_doomed_file;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (const int s : kEndingSignals) sigaddset(&action.sa_mask, s);
  for (const int s : kEndingSignals) {
    struct sigaction old {};
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
      sigaction(s, &action, nullptr);
    }
  }
  return true;
}

void disarm_doomed_file() { g_doomed = 0; }

// Holds the ending signals back while a name briefly exists that a signal would leave behind.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int s : kEndingSignals) sigaddset(&held, s);
    sigprocmask(SIG_BLOCK, &held, &old_);
  }
  ~EndingSignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// Moves the file from over to; without replace an existing to stays and errno is EEXIST.
bool move_file(const std::string& from, const std::string& to, bool replace) {
  if (replace) return rename(from.c_str(), to.c_str()) == 0;
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // File systems and kernels without RENAME_NOREPLACE: link refuses an existing name as well.
  if ((errno != EINVAL && errno != ENOSYS) || link(from.c_str(), to.c_str()) != 0) return false;
  unlink(from.c_str());
  return true;
}

}  // namespace

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) close(fd_);
  if (!temp_.empty()) {
    unlink(temp_.c_str());
    disarm_doomed_file();
  }
}

int AtomicFile::create(const std::string& target) {
  target_ = target;
  // Preferably a file without a name, which nothing can see and no signal leaves behind.
  fd_ = open(folder_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd_ >= 0 && access(proc_path(fd_).c_str(), F_OK) == 0) return kExitOk;
  const bool unsupported = fd_ >= 0 || errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!unsupported) {
    return fail(kExitFailed,
                "cannot create a new file beside " + target + ": " + std::strerror(errno));
  }
  // Else a named one, removed on failure and on the ending signals.
  const std::optional<std::string> temp = temp_name_beside(target);
  if (!temp) return fail(kExitFailed, "cannot read the operating system's randomness");
  if (!arm_doomed_file(*temp)) return fail(kExitFailed, "the name " + target + " is too long");
  fd_ = open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    const int saved = errno;
    disarm_doomed_file();
    return fail(kExitFailed,
                "cannot create a new file beside " + target + ": " + std::strerror(saved));
  }
  temp_ = *temp;
  return kExitOk;
}

int AtomicFile::commit(bool replace) {
  if (fsync(fd_) != 0)
    return fail(kExitFailed, "cannot write " + target_ + ": " + std::strerror(errno));
  bool placed = false;
  if (!temp_.empty()) {
    placed = move_file(temp_, target_, replace);
  } else if (!replace) {
    placed =
        linkat(AT_FDCWD, proc_path(fd_).c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0;
  } else {
    // A name is needed to rename over the target; no signal may come between the two.
    const EndingSignalsHeld held;
    const std::optional<std::string> temp = temp_name_beside(target_);
    placed = temp && linkat(AT_FDCWD, proc_path(fd_).c_str(), AT_FDCWD, temp->c_str(),
                            AT_SYMLINK_FOLLOW) == 0;
    if (placed && !move_file(*temp, target_, true)) {
      const int saved = errno;
      unlink(temp->c_str());
      errno = saved;
      placed = false;
    }
  }
  if (!placed) {
    return errno == EEXIST
               ? fail(kExitFailed, target_ + " exists; pass --force to replace it")
               : fail(kExitFailed, "cannot replace " + target_ + ": " + std::strerror(errno));
  }
  if (!temp_.empty()) disarm_doomed_file();
  temp_.clear();
  close(fd_);  // synced before the rename: nothing close could report would undo it
  fd_ = -1;
  const int dir = open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool dir_synced = dir >= 0 && fsync(dir) == 0;
  if (dir >= 0) close(dir);
  if (!dir_synced) {
    return fail(kExitFailed,
                "wrote " + target_ + " but cannot sync its folder: " + std::strerror(errno));
  }
  return kExitOk;
}

}  // namespace cli
