// libFuzzer harness for the SFS library on damaged and hostile images.
//
// Each input is laid over one of a few small valid images (base_images.hpp)
// on an in-memory device. The harness walks it first with the read-only
// image reader of the inspecting verbs, then mounts it, lists the root, reads every
// entry's metadata and content, walks subdirectories (bounded), and then tries
// a few changing operations (create, write, link, unlink, resize, move, sync)
// before the volume is released and writes itself back. The library runs as
// `mount` serves it, inside a `util::ReportDamage` scope: damage of the image
// that it meets fails the one operation (`DamageError`), and the run goes on.
//
// What counts as a finding (the harness aborts, so libFuzzer keeps the input):
//   - any crash, sanitizer report, uncaught exception other than the
//     library's FatalError, run past libFuzzer's -timeout, or memory past
//     -rss_limit_mb / -malloc_limit_mb;
//   - the image checker holding more than CHECKER_MEMORY_LIMIT bytes at
//     once, whatever the image claims;
//   - the process ending inside the library (a second fatal error while
//     another is handled ends it at once);
//   - a FatalError (thrown, or raised and swallowed while an object was
//     released) from an operation that can report an error, unless its
//     message is one of the stops listed in `accepted_stop`; any fatal
//     error or DamageError inside the image checker or the image reader,
//     which never stop the program;
//   - an image that the checker finds consistent before the changing
//     operations and inconsistent once they are done and the volume has
//     written itself back.
// Accepted, since no error result exists for them: a fatal error from
// `root_inode` (its result cannot carry an error; `mount` checks the root
// before it serves), and a failed or short write of a block inside the
// volume ("cannot write block ..."), a failure of the host, not damage.
// Also accepted, unless TAMBLET_FUZZ_STRICT is set, is the stop on the
// root's unknown type code (see `PINNED_STOPS`; `mount` refuses such a root).
// After any accepted stop the run ends: the tool never goes on after a fatal
// error either. A `DamageError` is not a stop: the operation failed, and the
// run goes on with the next one.

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/base_images.hpp"
#include "fuzz/fuzz_device.hpp"
#include "ostrel-fs-sfs/src/check.hpp"
#include "ostrel-fs-sfs/src/image_reader.hpp"
#include "ostrel-fs-sfs/src/volume.hpp"
#include "ostrel-fs/src/util/fatal.hpp"

namespace {

using ostrel_fs::vfs::FileType;
using ostrel_fs::vfs::INode;
using ostrel_fs_sfs::SimpleFileSystem;
using tamblet_fuzz::FuzzDevice;

// Harness bounds, so that the harness's own walk ends quickly; the library's
// walks must end by themselves.
constexpr uint64_t ENTRIES_PER_DIR = 48;
constexpr uint64_t MAX_DEPTH = 4;
constexpr uint64_t MAX_VISITS = 200;
constexpr uint64_t READ_CHUNK = 16384;

// The checker's bookkeeping follows the blocks an image uses, not what it
// claims, so it stays below this whatever the input.
constexpr int64_t CHECKER_MEMORY_LIMIT = int64_t{64} << 20;

// Heap bytes taken and given back while `g_tracking` is set, and the most
// held at once (sanitizer allocator hooks).
std::atomic<bool> g_tracking{false};
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void on_malloc(const volatile void*, size_t size) {
  if (!g_tracking.load(std::memory_order_relaxed)) return;
  const int64_t live = g_live.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

void on_free(const volatile void* pointer) {
  if (!g_tracking.load(std::memory_order_relaxed) || pointer == nullptr) return;
  g_live.fetch_sub(
      static_cast<int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(pointer))));
}

// Stops the library gives on purpose for some damaged records.
constexpr std::string_view PINNED_STOPS[] = {
    "Unknown file type",
};
constexpr std::string_view TRANSFER_STOPS[] = {"cannot write block "};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// What the library printed as its fatal messages; std::cerr is pointed here.
std::stringstream& fatal_log() {
  static std::stringstream log;
  return log;
}

std::string last_fatal_message() {
  std::string line;
  std::string last;
  while (std::getline(fatal_log(), line)) last = line;
  fatal_log().str("");
  fatal_log().clear();
  return last;
}

// The blocks of the volume being run (from its super block), once it is open.
uint64_t volume_blocks = UINT64_MAX;

// Whether the block a failed transfer names ("N offset ...") lies inside the
// volume. A block number beyond the volume must have been refused before it
// was used.
bool transfer_within_volume(std::string_view rest) {
  uint64_t block = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), block);
  return error == std::errc() && block < volume_blocks;
}

bool accepted_stop(std::string_view operation, std::string_view message) {
  if (operation == "check_volume" || operation == "image_reader") return false;
  if (operation == "root_inode") return true;
  for (const auto prefix : TRANSFER_STOPS) {
    if (starts_with(message, prefix)) return transfer_within_volume(message.substr(prefix.size()));
  }
  static const bool strict = std::getenv("TAMBLET_FUZZ_STRICT") != nullptr;
  if (strict) return false;
  for (const auto prefix : PINNED_STOPS) {
    if (starts_with(message, prefix)) return true;
  }
  return false;
}

[[noreturn]] void finding(std::string_view operation, std::string_view message) {
  std::fprintf(stderr, "FINDING: fatal error in %.*s: %.*s\n", static_cast<int>(operation.size()),
               operation.data(), static_cast<int>(message.size()), message.data());
  std::abort();
}

// Runs one library call. False when it ended with an accepted fatal stop, in
// which case the run must end.
template <class Call>
bool step(std::string_view operation, Call&& call) {
  std::string message;
  try {
    const ostrel_fs::util::ReportDamage reported;
    call();
  } catch (const ostrel_fs::util::DamageError& damage) {
    if (operation == "check_volume" || operation == "image_reader") finding(operation, damage.what());
    static const bool verbose = std::getenv("TAMBLET_FUZZ_VERBOSE") != nullptr;
    if (verbose) {
      std::fprintf(stderr, "damage reported in %.*s: %s\n", static_cast<int>(operation.size()),
                   operation.data(), damage.what());
    }
    return true;
  } catch (const ostrel_fs::util::FatalError& error) {
    message = error.what();
  }
  if (message.empty() && ostrel_fs::util::fatal_pending()) message = last_fatal_message();
  if (message.empty()) return true;
  ostrel_fs::util::detail::clear_fatal_pending();
  if (!accepted_stop(operation, message)) finding(operation, message);
  static const bool verbose = std::getenv("TAMBLET_FUZZ_VERBOSE") != nullptr;
  if (verbose) {
    std::fprintf(stderr, "accepted stop in %.*s: %s\n", static_cast<int>(operation.size()),
                 operation.data(), message.c_str());
  }
  return false;
}

class Run {
 public:
  explicit Run(std::shared_ptr<SimpleFileSystem> volume) : volume_(std::move(volume)) {}

  bool explore(const std::shared_ptr<INode>& root) {
    if (!step("list", [&] { (void)root->list(); })) return false;
    return visit(*root, 0);
  }

  bool change(const std::shared_ptr<INode>& root);

 private:
  bool read_content(INode& inode, uint64_t size) {
    // One buffer for every read of the process: its bytes mean nothing.
    static std::vector<uint8_t> buf(READ_CHUNK);
    const uint64_t tail = size > READ_CHUNK ? size - READ_CHUNK : 0;
    return step("read_at", [&] { (void)inode.read_at(0, buf); }) &&
           step("read_at", [&] { (void)inode.read_at(tail, buf); });
  }

  bool visit_entry(INode& dir, uint64_t index, uint64_t depth);

  bool visit(INode& dir, uint64_t depth) {
    for (uint64_t i = 0; i < ENTRIES_PER_DIR && visits_ < MAX_VISITS; ++i, ++visits_) {
      if (!visit_entry(dir, i, depth)) return false;
    }
    return true;
  }

  std::shared_ptr<SimpleFileSystem> volume_;
  // The first file and directory found in the root, and their names.
  std::shared_ptr<INode> file_;
  std::shared_ptr<INode> dir_;
  std::string file_name_;
  std::string dir_name_;
  uint64_t visits_ = 0;
};

bool Run::visit_entry(INode& dir, uint64_t index, uint64_t depth) {
  using ostrel_fs::vfs::FsError;
  ostrel_fs::vfs::FsResult<std::pair<ostrel_fs::vfs::Metadata, std::string>> entry =
      std::unexpected(FsError::EntryNotFound);
  if (!step("get_entry_with_metadata", [&] { entry = dir.get_entry_with_metadata(index); })) {
    return false;
  }
  ostrel_fs::vfs::FsResult<std::string> name = std::unexpected(FsError::EntryNotFound);
  if (!step("get_entry", [&] { name = dir.get_entry(index); })) return false;
  if (!name || *name == "." || *name == "..") return true;
  ostrel_fs::vfs::FsResult<std::shared_ptr<INode>> found = std::unexpected(FsError::EntryNotFound);
  if (!step("find", [&] { found = dir.find(*name); })) return false;
  if (!found) return true;
  INode& inode = **found;
  ostrel_fs::vfs::FsResult<ostrel_fs::vfs::Metadata> info = std::unexpected(FsError::EntryNotFound);
  if (!step("metadata", [&] { info = inode.metadata(); })) return false;
  if (!info) return true;
  switch (info->file_type) {
    case FileType::File:
    case FileType::SymLink:
      if (depth == 0 && file_name_.empty()) {
        file_name_ = *name;
        file_ = *found;
      }
      return read_content(inode, info->size);
    case FileType::CharDevice:
      return step("io_control", [&] { (void)inode.io_control(0, 0); });
    case FileType::Dir:
      if (depth == 0 && dir_name_.empty()) {
        dir_name_ = *name;
        dir_ = *found;
      }
      return depth + 1 >= MAX_DEPTH || visit(inode, depth + 1);
    default:
      return true;
  }
}

// Changes that reach the image's own inodes as well as new ones: the image's
// first file is written, linked, shrunk and unlinked; its first directory is
// created in and moved away and back.
bool Run::change(const std::shared_ptr<INode>& root) {
  std::shared_ptr<INode> made;
  std::shared_ptr<INode> dir;
  const std::vector<uint8_t> bytes(5000, 0x5A);
  const auto new_file = [&] { made = root->create("fz", FileType::File, 0777).value_or(nullptr); };
  const auto new_dir = [&] { dir = root->create("fzd", FileType::Dir, 0777).value_or(nullptr); };
  if (!step("create", new_file) || !step("create", new_dir)) return false;
  if (made != nullptr) {
    if (!step("write_at", [&] { (void)made->write_at(0, bytes); }) ||
        !step("resize", [&] { (void)made->resize(13 * tamblet_fuzz::BLOCK); }) ||
        !step("link", [&] { (void)root->link("fz2", made); }) ||
        !step("move_", [&] { (void)root->move_("fz", root, "fz3"); }) ||
        !step("unlink", [&] { (void)root->unlink("fz2"); })) {
      return false;
    }
  }
  if (dir != nullptr && !step("move_", [&] { (void)root->move_("fz3", dir, "x"); })) return false;
  if (file_ != nullptr) {
    if (!step("write_at", [&] { (void)file_->write_at(1, bytes); }) ||
        !step("link", [&] { (void)root->link("fz4", file_); }) ||
        !step("resize", [&] { (void)file_->resize(1); }) ||
        !step("unlink", [&] { (void)root->unlink(file_name_); })) {
      return false;
    }
  }
  if (dir_ != nullptr) {
    if (!step("create", [&] { (void)dir_->create("in", FileType::File, 0777); }) ||
        !step("unlink", [&] { (void)dir_->unlink("in"); })) {
      return false;
    }
    if (dir != nullptr && (!step("move_", [&] { (void)root->move_(dir_name_, dir, "y"); }) ||
                           !step("move_", [&] { (void)dir->move_("y", root, dir_name_); }))) {
      return false;
    }
  }
  if (!step("sync", [&] { (void)volume_->sync(); })) return false;
  made.reset();
  dir.reset();
  file_.reset();
  dir_.reset();
  return step("release", [] {});
}

// The read-only reader behind the inspecting verbs (ls, stat, cat, info,
// extract, verify) walks the image as they do: the free-block count, every
// entry of every directory (bounded like the library's walk), each inode's
// block map, the first and last bytes of its content, symbolic-link targets,
// and a few paths. It never stops the program, so any fatal error inside it
// is a finding.
class ReaderWalk {
 public:
  explicit ReaderWalk(const ostrel_fs_sfs::ImageReader& reader) : reader_(reader) {}

  void run() {
    (void)reader_.count_free_blocks();
    if (const auto root = reader_.root()) visit(*root, 0);
    for (const char* path : {"d/f/g", "/sub/n3", "a/", "../d/..", "big"}) {
      (void)reader_.resolve(path);
    }
  }

 private:
  void visit(const ostrel_fs_sfs::InodeRecord& dir, uint64_t depth) {
    const auto entries = reader_.entries(dir);
    if (!entries) return;
    uint64_t in_dir = 0;
    for (const auto& entry : *entries) {
      if (in_dir++ == ENTRIES_PER_DIR || visits_++ == MAX_VISITS) return;
      if (entry.fault || entry.index < 2) continue;
      const auto inode = reader_.inode(entry.id);
      if (!inode) continue;
      using ostrel_fs_sfs::structs::DiskFileType;
      switch (inode->disk.file_type) {
        case DiskFileType::Dir:
          if (depth + 1 < MAX_DEPTH) visit(*inode, depth + 1);
          break;
        case DiskFileType::SymLink:
          (void)reader_.symlink_target(*inode);
          [[fallthrough]];
        default:
          read_content(*inode);
          break;
      }
    }
  }

  void read_content(const ostrel_fs_sfs::InodeRecord& inode) {
    const auto map = reader_.block_map(inode);
    if (!map) return;
    static std::vector<uint8_t> buf(READ_CHUNK);
    const uint64_t size = inode.disk.size;
    const uint64_t length = std::min<uint64_t>(size, READ_CHUNK);
    (void)reader_.read_content(inode, *map, 0, std::span(buf).first(length));
    (void)reader_.read_content(inode, *map, size - length, std::span(buf).first(length));
  }

  const ostrel_fs_sfs::ImageReader& reader_;
  uint64_t visits_ = 0;
};

void read_as_the_verbs_do(const std::shared_ptr<FuzzDevice>& device) {
  (void)step("image_reader", [&] {
    const auto reader = ostrel_fs_sfs::ImageReader::open(device);
    if (reader) ReaderWalk(*reader).run();
  });
}

// Whether the image on `device` passes the checker. The checker never stops
// the program, so any fatal error inside it is a finding, and so is holding
// more than CHECKER_MEMORY_LIMIT bytes.
bool consistent(FuzzDevice& device) {
  bool clean = false;
  g_live = 0;
  g_peak = 0;
  g_tracking = true;
  (void)step("check_volume", [&] { clean = ostrel_fs_sfs::check::check_volume(device).ok(); });
  g_tracking = false;
  if (g_peak.load() > CHECKER_MEMORY_LIMIT) {
    std::fprintf(stderr, "FINDING: the checker held %lld bytes at once (limit %lld)\n",
                 static_cast<long long>(g_peak.load()),
                 static_cast<long long>(CHECKER_MEMORY_LIMIT));
    std::abort();
  }
  return clean;
}

void run_one(const uint8_t* data, size_t size) {
  // As `mount` serves: damage met outside a step (an inode released between
  // two of them) is reported, not fatal.
  const ostrel_fs::util::ReportDamage reported;
  const auto& bases = tamblet_fuzz::base_images();
  const size_t base = (data[0] & ~tamblet_fuzz::PATCH_LAYOUT) % bases.size();
  auto device = std::make_shared<FuzzDevice>(&bases[base]);
  tamblet_fuzz::lay_over(*device, std::span(data, size));
  read_as_the_verbs_do(device);

  bool was_consistent = false;
  {
    std::shared_ptr<SimpleFileSystem> volume;
    if (!step("open", [&] { volume = SimpleFileSystem::open(device).value_or(nullptr); })) return;
    if (volume == nullptr) return;
    volume_blocks = volume->info().total_blocks;
    std::shared_ptr<INode> root;
    if (!step("root_inode", [&] { root = volume->root_inode(); })) return;
    // A root the volume reports as damaged: `mount` refuses the image there.
    if (root == nullptr) return;
    Run run(volume);
    if (!run.explore(root)) return;
    // Reading changed nothing, so the checker sees the image as laid over,
    // whatever size its super block claims.
    was_consistent = consistent(*device);
    if (!run.change(root)) return;
  }
  // Everything is released and written back. Changes made through the
  // library to an image the checker found consistent must leave it so.
  if (was_consistent && !ostrel_fs::util::fatal_pending()) {
    const auto after = ostrel_fs_sfs::check::check_volume(*device);
    if (!after.ok()) {
      finding("the changes", after.violations.empty() ? std::string("unusable image")
                                                      : after.violations.front().message);
    }
  }
}

}  // namespace

// Throughput over two of AddressSanitizer's defaults (ASAN_OPTIONS still
// overrides both): a 16 MiB quarantine instead of 256 MiB, which otherwise
// keeps freed memory from being reused for so long that a run spends a sixth
// of its time faulting in fresh pages (and five processes would hold 2 GiB);
// and no fake stacks for use-after-return, which cost a fifth of a run.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=16:detect_stack_use_after_return=0";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  if (std::getenv("TAMBLET_FUZZ_VERBOSE") == nullptr) std::cerr.rdbuf(fatal_log().rdbuf());
  // The base images are what the library made, so the checker must pass them.
  for (const auto& base : tamblet_fuzz::base_images()) {
    FuzzDevice device(&base);
    const auto report = ostrel_fs_sfs::check::check_volume(device);
    if (!report.ok()) {
      finding("a base image", report.violations.empty() ? std::string("unusable")
                                                        : report.violations.front().message);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  volume_blocks = UINT64_MAX;
  run_one(data, size);
  // Releasing the volume at the end of `run_one` may itself have raised a
  // fatal error that a destructor swallowed.
  if (ostrel_fs::util::fatal_pending()) {
    const std::string message = last_fatal_message();
    ostrel_fs::util::detail::clear_fatal_pending();
    if (!accepted_stop("release", message)) finding("release", message);
  }
  (void)last_fatal_message();
  return 0;
}
