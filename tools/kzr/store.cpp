#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace serve {

namespace {

bool sync_folder(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool ok = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// A new file in folder that nothing can see before it is linked: without a name where the file
// system allows, else a hidden one whose name comes back in temp.
int open_unnamed(const std::string& folder, const std::string& stamp_hex, std::string& temp) {
#if defined(O_TMPFILE)
  const int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
#endif
  std::uint8_t tag[6];
  if (!cli::os_random(tag)) return -1;
  temp = folder + "/." + stamp_hex + "." + cli::to_hex(tag) + ".tmp";
  return open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Gives the file a name that no file has yet, from number n up; link never replaces one.
bool link_free_name(int fd, const std::string& temp, const std::string& folder,
                    const std::string& stamp_hex, unsigned& n, std::string& name) {
  const std::string fd_path = "/proc/self/fd/" + std::to_string(fd);
  for (;; ++n) {
    name = stamp_hex + "-" + std::to_string(n) + ".txt";
    const std::string target = folder + "/" + name;
    const int rc = temp.empty() ? linkat(AT_FDCWD, fd_path.c_str(), AT_FDCWD, target.c_str(),
                                         AT_SYMLINK_FOLLOW)
                                : link(temp.c_str(), target.c_str());
    if (rc == 0) return true;
    if (errno != EEXIST) return false;
  }
}

}  // namespace

bool store_file(const std::string& parent, const std::string& folder, const std::string& stamp_hex,
                std::span<const std::uint8_t> data, unsigned& n, std::string& name,
                bool& made_folder) {
  const auto problem = [&](const std::string& what) {
    name = what + ": " + std::strerror(errno);
    return false;
  };
  made_folder = mkdir(folder.c_str(), 0700) == 0;
  if (made_folder) {
    if (!sync_folder(parent)) return problem("cannot sync " + parent);
  } else if (errno != EEXIST) {
    return problem("cannot create " + folder);
  }
  std::string temp;
  const int fd = open_unnamed(folder, stamp_hex, temp);
  if (fd < 0) return problem("cannot create a file in " + folder);
  bool ok = cli::write_all(fd, data) && fsync(fd) == 0;
  if (!ok) problem("cannot write a file in " + folder);
  ok = ok && (link_free_name(fd, temp, folder, stamp_hex, n, name) ||
              problem("cannot name a file in " + folder));
  const int saved = errno;
  if (!temp.empty()) unlink(temp.c_str());
  close(fd);
  errno = saved;
  return ok && (sync_folder(folder) || problem("cannot sync " + folder));
}

Store::Store(std::string dir, int writers) : dir_(std::move(dir)) {
  if (pipe(notify_) != 0) {
    notify_[0] = notify_[1] = -1;
    return;
  }
  for (const int fd : notify_) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  for (int i = 0; i < writers; ++i) writers_.emplace_back([this] { work(); });
}

Store::~Store() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : writers_) t.join();
  for (const int fd : notify_) {
    if (fd >= 0) close(fd);
  }
}

void Store::submit(Job job) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

std::vector<Store::Result> Store::take_results() {
  // One byte stands for one or more results; a full read leaves the rest to wake the loop again.
  char drain[256];
  [[maybe_unused]] const ssize_t n = read(notify_[0], drain, sizeof drain);
  const std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(results_, {});
}

void Store::work() {
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Numbers below the last one given for the same timestamp are taken: start above it, so
    // many transfers within one second do not each try every name before theirs.
    NextNumber& next = next_numbers_[job.folder];
    unsigned n = next.stamp_hex == job.stamp_hex ? next.n : 0;
    ++folder_uses_[job.folder].writes;
    lock.unlock();
    Result result{job.key, false, {}};
    const std::string folder = dir_ + "/" + job.folder;
    bool made_folder = false;
    result.ok =
        store_file(dir_, folder, job.stamp_hex, job.data.view(), n, result.name, made_folder);
    if (result.ok) result.name = job.folder + "/" + result.name;
    job.data.wipe();
    lock.lock();
    FolderUse& use = folder_uses_[job.folder];
    use.remove_if_empty = use.remove_if_empty || (made_folder && !result.ok);
    if (--use.writes == 0) {
      if (use.remove_if_empty) rmdir(folder.c_str());  // fails, as it should, once a file is in
      folder_uses_.erase(job.folder);
    }
    if (result.ok && (next.stamp_hex != job.stamp_hex || next.n <= n))
      next = {job.stamp_hex, n + 1};
    // Only the first result waiting needs to wake the loop, which takes them all.
    const bool wake = results_.empty();
    results_.push_back(std::move(result));
    lock.unlock();
    if (wake) {
      const char byte = 1;
      [[maybe_unused]] const ssize_t written = write(notify_[1], &byte, 1);
    }
  }
}

}  // namespace serve
