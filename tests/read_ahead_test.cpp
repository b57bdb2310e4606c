// The readers that read host files ahead of `pack`'s writer: whatever their
// number, the writer gets every step in its own walk order, each file with
// its bytes, and a host failure (a file replaced, a folder gone) at exactly
// the step where a writer reading alone meets it, with the same message.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/pack/pack_tree.hpp"
#include "src/pack/read_ahead.hpp"
#include "support/host_files.hpp"

namespace {

namespace fs = std::filesystem;
using tamblet::ReadAhead;
using tamblet::Tree;
using tamblet::TreeEntry;
using tamblet::TreeEntryKind;
using tamblet_test::read_host_file;
using tamblet_test::write_host_file;
using tamblet_test::xorshift_bytes;

constexpr size_t READER_COUNTS[] = {1, 2, 3, 8};

Tree scan(const fs::path& root) {
  auto tree = tamblet::scan_tree(root.string(), [](const std::string&) {});
  EXPECT_TRUE(tree.has_value()) << (tree ? "" : tree.error().message);
  return std::move(*tree);
}

// Walks `tree` as the writer does, taking every step from `ahead`, and
// writes down what each gave: a folder entered or left, a file with the
// bytes it read checked against `root`'s file, or the first failure.
class Transcript {
 public:
  Transcript(ReadAhead& ahead, const fs::path& root) : ahead_(ahead), root_(root) {}

  std::string walk(const Tree& tree) {
    dir(tree.root, "");
    return text_;
  }

 private:
  bool dir(const TreeEntry& dir, const std::string& at) {
    for (const TreeEntry& entry : dir.children) {
      const std::string path = at.empty() ? entry.name : at + "/" + entry.name;
      if (entry.kind == TreeEntryKind::Dir) {
        if (!step("enter " + path, ahead_.enter())) return false;
        if (!this->dir(entry, path)) return false;
        if (!step("leave " + path, ahead_.leave())) return false;
      } else if (entry.kind == TreeEntryKind::File && entry.size != 0) {
        if (!file(entry, path)) return false;
      }
    }
    return true;
  }

  bool step(const std::string& what, const tamblet::HostResult<void>& outcome) {
    text_ += outcome ? what + "\n" : what + ": " + outcome.error().message + "\n";
    return outcome.has_value();
  }

  bool file(const TreeEntry& entry, const std::string& path) {
    tamblet::ReadAheadFile got = ahead_.next_file();
    if (!got.file) return step("file " + path, std::unexpected(got.file.error()));
    if (got.read_error) return step("file " + path, std::unexpected(*got.read_error));
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> piece(100000);
    for (;;) {
      const auto n = got.file->read(piece, entry.size);
      if (!n) return step("file " + path, std::unexpected(n.error()));
      if (*n == 0) break;
      bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(*n));
    }
    const bool same = bytes == read_host_file(root_ / path);
    text_ += "file " + path + (same ? "\n" : " (bytes differ)\n");
    return true;
  }

  ReadAhead& ahead_;
  fs::path root_;
  std::string text_;
};

// Folders inside folders, files around the read-ahead's limits (empty, small,
// larger than one prefetch) and enough small files to fill every queue.
void make_tree(const fs::path& root) {
  fs::create_directories(root / "a/b/c");
  fs::create_directories(root / "a/empty");
  fs::create_directories(root / "many");
  write_host_file(root / "a/b/c/deep", xorshift_bytes(5000, 1));
  write_host_file(root / "a/b/large", xorshift_bytes(ReadAhead::PREFETCH_BYTES * 3 + 17, 2));
  write_host_file(root / "a/zero", {});
  write_host_file(root / "top", xorshift_bytes(1, 3));
  fs::create_symlink("a/b", root / "link");
  fs::create_hard_link(root / "top", root / "top-again");
  for (int k = 0; k < 300; ++k) {
    write_host_file(root / "many" / ("f" + std::to_string(1000 + k)),
                    xorshift_bytes(static_cast<size_t>(k % 7) * 300 + 1, static_cast<uint32_t>(k)));
  }
}

std::string expected_steps() {
  std::string text = "enter a\nenter a/b\nenter a/b/c\nfile a/b/c/deep\nleave a/b/c\n"
                     "file a/b/large\nleave a/b\nenter a/empty\nleave a/empty\nleave a\n"
                     "enter many\n";
  for (int k = 0; k < 300; ++k) text += "file many/f" + std::to_string(1000 + k) + "\n";
  return text + "leave many\nfile top\n";
}

TEST(ReadAhead, EveryReaderCountGivesTheWritersOrderAndBytes) {
  const tamblet_test::TempDir dir("read_ahead");
  make_tree(dir / "src");
  const Tree tree = scan(dir / "src");
  for (const size_t readers : READER_COUNTS) {
    ReadAhead ahead((dir / "src").string(), tree, readers);
    EXPECT_EQ(Transcript(ahead, dir / "src").walk(tree), expected_steps()) << readers << " readers";
  }
}

// What changes between the scan and the writing shows at its own step, after
// every step before it went through.
TEST(ReadAhead, HostChangesShowWhereTheWriterMeetsThem) {
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> change;
    std::string last_step;
  };
  const std::vector<Case> cases = {
      {"a file replaced",
       [](const fs::path& src) {
         // Made before the old one goes, so it cannot get the old inode's number.
         write_host_file(src / "many/new", {1, 2, 3});
         fs::rename(src / "many/new", src / "many/f1150");
       },
       "file many/f1150: cannot pack {SRC}/many/f1150: changed while packing\n"},
      {"a file removed",
       [](const fs::path& src) { fs::remove(src / "many/f1003"); },
       "file many/f1003: cannot open {SRC}/many/f1003: No such file or directory\n"},
      {"a folder removed",
       [](const fs::path& src) { fs::remove_all(src / "a/b/c"); },
       "enter a/b/c: cannot open directory {SRC}/a/b/c: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    for (const size_t readers : READER_COUNTS) {
      const tamblet_test::TempDir dir("read_ahead");
      const fs::path src = dir / "src";
      make_tree(src);
      const Tree tree = scan(src);
      c.change(src);
      ReadAhead ahead(src.string(), tree, readers);
      std::string expected = expected_steps();
      std::string last = c.last_step;
      last.replace(last.find("{SRC}"), 5, src.string());
      const std::string step_name = last.substr(0, last.find(':'));
      expected = expected.substr(0, expected.find(step_name + "\n")) + last;
      EXPECT_EQ(Transcript(ahead, src).walk(tree), expected) << c.label << ", " << readers << " readers";
    }
  }
}

// Files of mixed sizes: a queue nearly full of small files cannot take a
// large one, so its reader waits for room while the writer may be waiting for
// more steps from it; neither may wait for the other. A walk that does not
// end within a minute ends the test program, since the threads cannot be
// taken back.
TEST(ReadAhead, MixedSizesNeverLeaveBothSidesWaiting) {
  const tamblet_test::TempDir dir("read_ahead");
  const fs::path src = dir / "src";
  fs::create_directories(src);
  std::string expected;
  const uint64_t sizes[] = {300 << 10, 300 << 10, 300 << 10, 300 << 10, 300 << 10,
                            ReadAhead::PREFETCH_BYTES, 1, 700 << 10, ReadAhead::PREFETCH_BYTES * 2};
  for (int round = 0; round < 4; ++round) {
    for (size_t k = 0; k < std::size(sizes); ++k) {
      const std::string name = "m" + std::to_string(round) + std::to_string(k);
      write_host_file(src / name, xorshift_bytes(sizes[k], static_cast<uint32_t>(round * 16 + k)));
      expected += "file " + name + "\n";
    }
  }
  const Tree tree = scan(src);
  for (const size_t readers : READER_COUNTS) {
    ReadAhead ahead(src.string(), tree, readers);
    auto walked = std::async(std::launch::async, [&] { return Transcript(ahead, src).walk(tree); });
    if (walked.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      ADD_FAILURE() << "the walk with " << readers << " readers does not end";
      std::_Exit(1);
    }
    EXPECT_EQ(walked.get(), expected) << readers << " readers";
  }
}

// A writer that stops early (the volume refused something) leaves readers
// blocked on full queues; ending the read-ahead stops and joins them.
TEST(ReadAhead, EndingEarlyStopsTheReaders) {
  const tamblet_test::TempDir dir("read_ahead");
  make_tree(dir / "src");
  const Tree tree = scan(dir / "src");
  for (const size_t readers : READER_COUNTS) {
    auto ahead = std::make_unique<ReadAhead>((dir / "src").string(), tree, readers);
    EXPECT_TRUE(ahead->enter().has_value());
    ahead.reset();
  }
}

}  // namespace
