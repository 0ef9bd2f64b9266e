// The files of kzr serve: each completed, verified transfer becomes DIR/<rid>/<stamp>-<n>.txt,
// written and synced on worker threads so the event loop never waits for the disk (POSIX).
#ifndef KZR_TOOLS_KZR_STORE_H
#define KZR_TOOLS_KZR_STORE_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli.h"

namespace serve {

// Writes data durably as folder/<stamp_hex>-<n>.txt with n the smallest free number from the n
// given, which ends as the one taken, never replacing a file: the folder (made if new, and then
// synced into its parent), a file without a name where the file system allows, else a hidden
// ".<stamp>.<random>.tmp" that is removed again, each synced before it is linked. name is the
// file's name, or the problem when false returns; made_folder tells whether this call made it.
bool store_file(const std::string& parent, const std::string& folder, const std::string& stamp_hex,
                std::span<const std::uint8_t> data, unsigned& n, std::string& name,
                bool& made_folder);

class Store {
 public:
  struct Job {
    std::uint64_t key;  // the caller's, handed back with the result
    std::string folder;
    std::string stamp_hex;
    cli::SecretBytes data;
  };
  struct Result {
    std::uint64_t key;
    bool ok;
    std::string name;  // the file under the store's folder, or the problem
  };

  // Starts the writers; they finish every job handed to them before the destructor returns.
  Store(std::string dir, int writers);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  bool ok() const { return notify_[0] >= 0; }
  // Readable while results wait to be taken.
  int notify_fd() const { return notify_[0]; }
  void submit(Job job);
  std::vector<Result> take_results();

 private:
  void work();

  std::string dir_;
  int notify_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::vector<Result> results_;
  // Per peer folder, the timestamp of its latest file and the number after that file's.
  struct NextNumber {
    std::string stamp_hex;
    unsigned n = 0;
  };
  std::unordered_map<std::string, NextNumber> next_numbers_;
  // Per peer folder, the writes in it now, and whether one that failed made the folder: the last
  // of them removes it if it is still empty, so no folder stays without a file.
  struct FolderUse {
    int writes = 0;
    bool remove_if_empty = false;
  };
  std::unordered_map<std::string, FolderUse> folder_uses_;
  bool stopping_ = false;
  std::vector<std::thread> writers_;
};

}  // namespace serve

#endif
