#pragma once
// Brings the served volume's changes to its image now and then: every
// `interval`, whenever the device holds more than `held_limit` bytes, at each
// fsync and at the end. A commit runs between requests, never inside one
// (it holds the adapter's request gate exclusively), so that what it writes
// is a state the volume passes through as a whole: no half-done create, link
// or growth reaches the image.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "ostrel-fs/src/vfs.hpp"

namespace ostrel_fs_fuse {

class Adapter;

class Committer {
 public:
  // `interval` 0: only at fsync, at the end and when the device holds too
  // much. `held` tells how many bytes wait for the next commit (nothing: the
  // device holds nothing back).
  Committer(Adapter& adapter, std::chrono::milliseconds interval, std::function<uint64_t()> held,
            uint64_t held_limit);
  ~Committer();
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  // Starts the timer's thread (once the process will not fork any more).
  void start();
  // Stops it; commits nothing more on its own.
  void stop();
  // Commits now, between requests; the caller holds no request gate.
  ostrel_fs::vfs::FsResult<void> commit_now();

 private:
  void run();
  // Whether a commit is due now (under mutex_).
  bool due(std::chrono::steady_clock::time_point last) const;
  // One commit on the timer's thread: damage and fatal errors end it as they
  // end a request.
  void commit_on_timer();

  Adapter& adapter_;
  const std::chrono::milliseconds interval_;
  const std::function<uint64_t()> held_;
  const uint64_t held_limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
  // Serialises commits.
  std::mutex commit_mutex_;
};

}  // namespace ostrel_fs_fuse
