#include "src/pack/read_ahead.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "src/pack/host_walk.hpp"

namespace tamblet {

namespace {

// What the writer gets for a step it asked for when the reader that owed it
// has stopped without making it: only when the two walks went different ways.
HostError out_of_step() { return {"cannot pack: the readers lost their place in the tree"}; }

}  // namespace

bool ReadAhead::step_failed(const Step& step) {
  return step.file ? !step.file->file || step.file->read_error.has_value() : !step.moved;
}

ReadAhead::ReadAhead(const std::string& source, const Tree& tree, size_t readers)
    : source_(source), tree_(tree) {
  readers = std::max<size_t>(readers, 1);
  for (size_t k = 0; k < readers; ++k) queues_.push_back(std::make_unique<Queue>());
  try {
    for (size_t k = 0; k < readers; ++k) threads_.emplace_back([this, k] { read(k); });
  } catch (const std::system_error&) {
    // The shares were dealt for every reader: without all of them the
    // readers that run stop again, and the caller reads on its own.
    stop();
    throw;
  }
}

ReadAhead::~ReadAhead() { stop(); }

void ReadAhead::stop() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  for (const auto& queue : queues_) {
    std::lock_guard lock(queue->mutex);
    queue->changed.notify_all();
  }
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

size_t ReadAhead::default_readers() {
  const size_t cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores > 1 ? cores - 1 : 1, 1, 3);
}

HostResult<void> ReadAhead::enter() {
  Step step = take(0);
  if (step.file) return std::unexpected(out_of_step());
  return step.moved;
}

HostResult<void> ReadAhead::leave() { return enter(); }

ReadAheadFile ReadAhead::next_file() {
  Step step = take(taken_++ % queues_.size());
  if (step.file) return std::move(*step.file);
  if (!step.moved) return {std::unexpected(step.moved.error()), std::nullopt};
  return {std::unexpected(out_of_step()), std::nullopt};
}

bool ReadAhead::put(size_t reader, Step step) {
  Queue& queue = *queues_[reader];
  std::unique_lock lock(queue.mutex);
  const auto room = [&] {
    return queue.steps.empty() ||
           (queue.steps.size() < QUEUED_STEPS && queue.bytes + step.bytes <= QUEUED_BYTES);
  };
  const auto stopped = [&] {
    std::lock_guard stop(stop_mutex_);
    return stopping_;
  };
  if (!room()) {
    // The writer may be waiting for a batch this step does not fit beside.
    if (queue.writer_waits) queue.changed.notify_all();
    queue.reader_waits = true;
    queue.changed.wait(lock, [&] { return room() || stopped(); });
    queue.reader_waits = false;
  }
  if (stopped()) return false;
  queue.bytes += step.bytes;
  queue.steps.push_back(std::move(step));
  // A waiting writer is woken for a batch of steps rather than for each, so
  // the two sides do not take turns a step at a time; a failed step ends the
  // reader's share, so it is told at once.
  const bool last = step_failed(queue.steps.back());
  if (queue.writer_waits && (last || queue.steps.size() >= WAKE_BATCH || !room())) {
    queue.changed.notify_all();
  }
  return true;
}

ReadAhead::Step ReadAhead::take(size_t reader) {
  Queue& queue = *queues_[reader];
  std::unique_lock lock(queue.mutex);
  if (queue.steps.empty() && !queue.ended) {
    queue.writer_waits = true;
    queue.changed.wait(lock, [&] { return !queue.steps.empty() || queue.ended; });
    queue.writer_waits = false;
  }
  if (queue.steps.empty()) return Step{std::unexpected(out_of_step()), std::nullopt, 0};
  Step step = std::move(queue.steps.front());
  queue.steps.pop_front();
  queue.bytes -= step.bytes;
  // A reader waiting for room is woken once half the queue is free.
  if (queue.reader_waits && queue.steps.size() <= QUEUED_STEPS / 2 &&
      queue.bytes <= QUEUED_BYTES / 2) {
    queue.changed.notify_all();
  }
  return step;
}

namespace {

// Opens file `entry` of the folder `at` stands in, checks it is the inode
// the scan saw and reads its first bytes, as the writer would.
ReadAheadFile open_and_read(const HostDirPath& at, const TreeEntry& entry) {
  const std::string path = at.path_of(entry.name);
  auto file = HostFile::open_at(at.fd(), entry.name, path);
  if (!file) return {std::unexpected(file.error()), std::nullopt};
  if (file->id() != entry.id) return {std::unexpected(changed(path)), std::nullopt};
  const uint64_t ahead = std::min(entry.size, ReadAhead::PREFETCH_BYTES);
  if (auto read = file->prefetch(ahead, entry.size); !read) {
    return {std::move(*file), std::move(read.error())};
  }
  file->close_if_prefetched(entry.size);
  return {std::move(*file), std::nullopt};
}

}  // namespace

// The writer's walk (see TreeWriter::write_all), without the volume: reader
// 0 queues every step into and out of a folder; every reader queues the
// files of its share. A reader stops at the first step that fails, once it
// is queued, since the writer stops there too.
void ReadAhead::read(size_t reader) {
  const size_t readers = queues_.size();
  const auto finish = [&] {
    Queue& queue = *queues_[reader];
    std::lock_guard lock(queue.mutex);
    queue.ended = true;
    queue.changed.notify_all();
  };
  // A step into or out of a folder: reader 0 always tells it, the others
  // only when it failed them (the writer then hears of it at their next file).
  const auto moved = [&](HostResult<void> outcome) {
    const bool failed = !outcome;
    if (reader == 0 || failed) {
      if (!put(reader, Step{std::move(outcome), std::nullopt, 0})) return false;
    }
    return !failed;
  };
  struct stat status{};
  auto opened = HostDirPath::open(source_, status);
  if (!opened) {
    moved(std::unexpected(opened.error()));
    return finish();
  }
  if (file_id_of(status) != tree_.root.id) {
    moved(std::unexpected(changed(source_)));
    return finish();
  }
  HostDirPath& at = *opened;
  struct Frame {
    const TreeEntry* dir;
    size_t next = 0;
  };
  std::vector<Frame> path = {{&tree_.root, 0}};
  uint64_t files = 0;
  while (!path.empty()) {
    Frame& top = path.back();
    if (top.next == top.dir->children.size()) {
      path.pop_back();
      if (path.empty()) break;
      if (!moved(at.leave())) return finish();
      continue;
    }
    const TreeEntry& entry = top.dir->children[top.next++];
    if (entry.kind == TreeEntryKind::Dir) {
      if (!moved(at.enter(entry.name, entry.id))) return finish();
      path.push_back({&entry, 0});
      continue;
    }
    if (entry.kind != TreeEntryKind::File || entry.size == 0) continue;
    if (files++ % readers != reader) continue;
    Step step{{}, open_and_read(at, entry), 0};
    if (step.file->file) step.bytes = std::min(entry.size, PREFETCH_BYTES);
    const bool failed = step_failed(step);
    if (!put(reader, std::move(step)) || failed) return finish();
  }
  finish();
}

}  // namespace tamblet
