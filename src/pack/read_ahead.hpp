#pragma once
// Reads the host files of a scanned tree ahead of the writer, on a few
// threads, so that opening and reading the next files overlaps with writing
// the current one into the volume.
//
// Every reader walks the host tree in the writer's order (src/pack/pack_write.hpp)
// with a HostDirPath of its own, entering and leaving each folder as the
// writer does, and takes its share of the files that have content: the
// k-th of them goes to reader k mod N. For each it opens the file, checks that
// it is the inode the scan saw and reads its first bytes (up to PREFETCH_BYTES),
// then queues the open file for the writer. Reader 0 also queues the outcome
// of every step into and out of a folder. The writer asks for the steps in
// its walk order and gets each from the reader that made it, so the image
// does not depend on how the threads run, and every host error reaches the
// writer at the step where a writer reading on its own would have met it,
// with the same message. Empty files are never opened: the scan's status
// already gave their identity and their (empty) content.
//
// Memory and descriptors stay bounded: each reader queues at most
// QUEUED_STEPS steps and QUEUED_BYTES bytes of content (a single step may
// exceed the latter), and a file read whole is closed before it is queued.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/host/host_file.hpp"
#include "src/pack/pack_tree.hpp"

namespace tamblet {

// A file as a reader left it: open (or closed, when read whole) with its first
// bytes read, or why it could not be opened. A read that failed after the open
// succeeded is kept apart: the writer makes the file's entry first, as it
// would have before meeting that error.
struct ReadAheadFile {
  HostResult<HostFile> file;
  std::optional<HostError> read_error;
};

class ReadAhead {
 public:
  static constexpr uint64_t PREFETCH_BYTES = uint64_t{1} << 20;
  static constexpr size_t QUEUED_STEPS = 64;
  static constexpr uint64_t QUEUED_BYTES = uint64_t{2} << 20;

  // Starts `readers` threads (at least one) reading the files of `tree`,
  // scanned from the folder `source`, whose root the caller has checked.
  // Throws std::system_error, with no reader left running, when not every
  // thread can be started.
  ReadAhead(const std::string& source, const Tree& tree, size_t readers);
  // Stops the readers wherever they are and waits for them.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The outcome of the writer's next step into a folder, out of one, and the
  // next file with content, in the writer's walk order.
  HostResult<void> enter();
  HostResult<void> leave();
  ReadAheadFile next_file();

  // The number of readers for this machine: a few, never more than it has
  // cores besides the writer's.
  static size_t default_readers();

 private:
  struct Step {
    HostResult<void> moved;
    std::optional<ReadAheadFile> file;
    uint64_t bytes = 0;
  };
  // One reader's queue of finished steps.
  struct Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Step> steps;
    uint64_t bytes = 0;
    bool ended = false;
    // Whether the writer waits for a step, or the reader for room.
    bool writer_waits = false;
    bool reader_waits = false;
  };
  // Steps a waiting writer is woken for at once.
  static constexpr size_t WAKE_BATCH = 16;
  static bool step_failed(const Step& step);

  // Stops the readers wherever they are and waits for them.
  void stop();
  void read(size_t reader);
  // Queues `step` for the writer; false once the writer has gone.
  bool put(size_t reader, Step step);
  Step take(size_t reader);

  const std::string source_;
  const Tree& tree_;
  std::vector<std::unique_ptr<Queue>> queues_;
  std::mutex stop_mutex_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  // Files the writer has taken so far: the next comes from reader
  // taken_ % readers.
  uint64_t taken_ = 0;
};

}  // namespace tamblet
