// One volume shared by several threads: changing operations on shared
// directories, racing creators of one name, lookups racing removals, and
// readers reloading an inode while it is written. Afterwards every
// invariant of the volume is checked, live and after a remount.
//
// Each scenario runs in a child process (a death test expecting exit 0), so
// that a deadlock (caught by a watchdog) or a fatal stop inside the library
// fails that scenario alone and shows what the child printed.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ostrel-fs-sfs/src/lib/volume_impl.hpp"
#include "ostrel-fs-sfs/src/format/records.hpp"
#include "ostrel-fs/src/util/fatal.hpp"
#include "ostrel-fs/src/util/thread.hpp"
#include "support/mem_device.hpp"
#include "support/sfs_fixture.hpp"
#include "support/sfs_peer.hpp"

namespace {

using ostrel_fs::util::FatalError;
using ostrel_fs::vfs::FileType;
using ostrel_fs::vfs::FsError;
using ostrel_fs::vfs::INode;
using ostrel_fs_sfs::INodeImpl;
using ostrel_fs_sfs::SfsTestPeer;
using ostrel_fs_sfs::SimpleFileSystem;
using tamblet_test::MemDevice;

constexpr uint64_t BLOCK = 4096;

// Problems found by any thread of a scenario.
class Problems {
 public:
  void add(std::string text) {
    std::lock_guard lock(mutex_);
    if (list_.size() < 40) list_.push_back(std::move(text));
  }
  bool empty() const {
    std::lock_guard lock(mutex_);
    return list_.empty();
  }
  void print() const {
    std::lock_guard lock(mutex_);
    for (const auto& text : list_) std::fprintf(stderr, "%s\n", text.c_str());
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> list_;
};

// The child's side: exit 0 when `scenario` found no problem, 1 when it did,
// 2 when it did not finish within `seconds`.
[[noreturn]] void run_child(const std::function<void(Problems&)>& scenario, int seconds) {
  ostrel_fs::util::spawn([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::fprintf(stderr, "not finished after %d s: threads are stuck (deadlock)\n", seconds);
    std::fflush(stderr);
    std::_Exit(2);
  }).detach();
  Problems problems;
  try {
    scenario(problems);
  } catch (const FatalError& error) {
    problems.add(std::string("fatal error: ") + error.what());
  }
  problems.print();
  std::fflush(stderr);
  std::_Exit(problems.empty() ? 0 : 1);
}

void run_isolated(const std::function<void(Problems&)>& scenario, int seconds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_child(scenario, seconds), ::testing::ExitedWithCode(0), "");
}

// Runs `work(i)` on `count` threads and waits for all of them. A fatal error
// inside is a problem, not an end of the scenario.
void on_threads(int count, Problems& problems, const std::function<void(int)>& work) {
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.push_back(ostrel_fs::util::spawn([&, i] {
      try {
        work(i);
      } catch (const FatalError& error) {
        problems.add(fmt::format("thread {}: fatal error: {}", i, error.what()));
      }
    }));
  }
  for (auto& thread : threads) thread.join();
}

std::shared_ptr<INodeImpl> as_sfs(const std::shared_ptr<INode>& inode) {
  return std::dynamic_pointer_cast<INodeImpl>(inode);
}

std::string error_text(FsError error) { return fmt::format("{}", error); }

template <class T>
std::optional<FsError> error_of(const ostrel_fs::vfs::FsResult<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// ---- the invariants of a quiet volume ----

// Every block an inode owns besides its own: content, indirect,
// double-indirect and second-level blocks.
std::vector<uint64_t> owned_blocks(INodeImpl& inode, const MemDevice& device) {
  const auto record = SfsTestPeer::disk_inode(inode).read()->get();
  std::vector<uint64_t> blocks;
  for (uint64_t i = 0; i < record.blocks; ++i)
    blocks.push_back(SfsTestPeer::get_disk_block_id(inode, i).value());
  if (record.blocks >= 12) blocks.push_back(record.indirect);
  if (record.blocks >= 1036) {
    blocks.push_back(record.db_indirect);
    for (uint64_t k = 0; k < (record.blocks - 1036) / 1024 + 1; ++k) {
      blocks.push_back(tamblet_test::stored_entry(device, record.db_indirect, k));
    }
  }
  return blocks;
}

struct Census {
  std::map<uint64_t, uint64_t> entries_naming;  // non-directory inode -> entries
  std::map<uint64_t, uint64_t> link_count;      // every inode -> its nlinks
  std::map<uint64_t, uint64_t> subdirs;         // directory -> subdirectories
  std::map<uint64_t, std::vector<uint64_t>> blocks;
};

void walk_directory(const std::shared_ptr<INode>& dir, uint64_t parent, Census& census,
                    std::vector<std::pair<std::shared_ptr<INode>, uint64_t>>& queue,
                    const MemDevice& device, Problems& problems) {
  const auto meta = dir->metadata().value();
  const uint64_t id = meta.inode_id;
  const auto listed = dir->list().value();
  if (listed.size() != meta.size / 260) {
    problems.add(fmt::format("dir {}: {} names listed for {} entries", id, listed.size(),
                             meta.size / 260));
  }
  std::set<std::string> seen;
  for (uint64_t i = 0; i < listed.size(); ++i) {
    const auto& name = listed[i];
    if (!seen.insert(name).second) problems.add(fmt::format("dir {}: name {} twice", id, name));
    const auto child = dir->find(name);
    if (!child) {
      problems.add(fmt::format("dir {}: {} listed but not found", id, name));
      continue;
    }
    const auto child_meta = (*child)->metadata().value();
    if (i == 0 || i == 1) {
      const uint64_t want = i == 0 ? id : parent;
      if (name != (i == 0 ? "." : "..") || child_meta.inode_id != want) {
        problems.add(fmt::format("dir {}: entry {} is {} -> {}", id, i, name,
                                 child_meta.inode_id));
      }
      continue;
    }
    const uint64_t child_id = child_meta.inode_id;
    if (child_meta.file_type == FileType::Dir) {
      if (census.link_count.count(child_id) != 0) {
        problems.add(fmt::format("dir {} reached twice", child_id));
        continue;
      }
      census.subdirs[id] += 1;
      queue.emplace_back(*child, id);
    } else {
      census.entries_naming[child_id] += 1;
    }
    census.link_count[child_id] = child_meta.link_count;
    census.blocks[child_id] = owned_blocks(*as_sfs(*child), device);
  }
}

// Checks a volume no thread is using: names, link counts, and that the free
// map marks exactly the blocks nothing reachable owns.
void check_invariants(SimpleFileSystem& volume, const MemDevice& device, Problems& problems) {
  Census census;
  auto root = volume.root_inode();
  census.link_count[1] = root->metadata().value().link_count;
  census.blocks[1] = owned_blocks(*as_sfs(root), device);
  std::vector<std::pair<std::shared_ptr<INode>, uint64_t>> queue = {{root, 1}};
  for (size_t next = 0; next < queue.size(); ++next) {
    const auto [dir, parent] = queue[next];
    walk_directory(dir, parent, census, queue, device, problems);
  }
  for (const auto& [id, count] : census.entries_naming) {
    if (census.link_count[id] != count) {
      problems.add(fmt::format("inode {}: nlinks {} but {} entries", id, census.link_count[id],
                               count));
    }
  }
  for (const auto& [dir, _] : queue) {
    const uint64_t id = dir->metadata().value().inode_id;
    if (census.link_count[id] != 2 + census.subdirs[id]) {
      problems.add(fmt::format("dir {}: nlinks {} with {} subdirectories", id,
                               census.link_count[id], census.subdirs[id]));
    }
  }
  queue.clear();
  root.reset();

  const auto sb = SfsTestPeer::super_block(volume).read()->get();
  std::vector<int> owner_count(sb.blocks, 0);
  // The super block and the free map; block 1 is the root's, counted below.
  owner_count[0] += 1;
  for (uint64_t b = 2; b < 2 + sb.freemap_blocks; ++b) owner_count[b] += 1;
  for (const auto& [id, blocks] : census.blocks) {
    owner_count.at(id) += 1;
    for (const uint64_t b : blocks) owner_count.at(b) += 1;
  }
  const auto map = SfsTestPeer::free_map(volume).read();
  const auto& bits = map->get();
  if (bits.count_ones() != sb.unused_blocks) {
    problems.add(fmt::format("free map has {} set bits, unused_blocks is {}", bits.count_ones(),
                             sb.unused_blocks));
  }
  for (uint64_t b = 0; b < bits.size(); ++b) {
    const int owners = b < sb.blocks ? owner_count[b] : 0;
    if (owners > 1) problems.add(fmt::format("block {} owned {} times", b, owners));
    if (b < sb.blocks && bits.get(b) == (owners > 0)) {
      problems.add(fmt::format("block {} is {} but has {} owners", b,
                               bits.get(b) ? "free" : "in use", owners));
    }
    if (b >= sb.blocks && bits.get(b)) problems.add(fmt::format("bit {} beyond the end set", b));
  }
}

// Checks the live volume, then again after it was written back and mounted
// anew. Everything but `volume` must have been released.
void check_live_and_remounted(std::shared_ptr<SimpleFileSystem>& volume,
                              const std::shared_ptr<MemDevice>& device, Problems& problems) {
  check_invariants(*volume, *device, problems);
  if (!volume->sync()) problems.add("sync failed");
  volume.reset();
  auto opened = SimpleFileSystem::open(device);
  if (!opened) {
    problems.add("remount failed");
    return;
  }
  volume = *opened;
  check_invariants(*volume, *device, problems);
}

// Runs `scenario` in a child process (see `run_isolated`) on a new volume of
// `capacity` bytes. When it returns it holds nothing of the volume; the
// volume is then checked live and again after a remount, and `remounted`,
// if given, looks at the remounted volume.
void on_new_volume(uint64_t capacity, int seconds,
                   const std::function<void(tamblet_test::SfsVolume&, Problems&)>& scenario,
                   const std::function<void(SimpleFileSystem&, Problems&)>& remounted = nullptr) {
  run_isolated(
      [&](Problems& problems) {
        auto made = tamblet_test::create_volume(capacity);
        scenario(made, problems);
        check_live_and_remounted(made.fs, made.device, problems);
        if (remounted && made.fs) remounted(*made.fs, problems);
      },
      seconds);
}

std::vector<uint8_t> filled(uint64_t length, uint8_t value) {
  return std::vector<uint8_t>(length, value);
}

// ---- scenarios ----

// Errors each kind of change may meet when other threads change the same
// directories; creating and linking meet the same ones.
const std::set<FsError> ADD_OK = {FsError::EntryExist, FsError::DirRemoved};
const std::set<FsError> UNLINK_OK = {FsError::EntryNotFound, FsError::DirNotEmpty,
                                     FsError::DirRemoved};
const std::set<FsError> MOVE_OK = {FsError::EntryNotFound, FsError::DirNotEmpty,
                                   FsError::InvalidParam, FsError::DirRemoved};

template <class T>
void expect_ok_or(const ostrel_fs::vfs::FsResult<T>& result, const std::set<FsError>& allowed,
                  const std::string& what, Problems& problems) {
  if (!result && allowed.count(result.error()) == 0) {
    problems.add(fmt::format("{}: unexpected {}", what, error_text(result.error())));
  }
}

// Creates, links, unlinks, renames and moves in the root and four shared
// directories. Names are few so that threads collide; the directories
// themselves are moved and removed too. Files are written only by the thread
// that made them (writers of one inode must serialise themselves).
void random_changes(int seed, const std::vector<std::shared_ptr<INode>>& dirs,
                    Problems& problems) {
  static const std::vector<std::string> names = {"n0", "n1", "n2", "n3", "n4", "s0",
                                                 "s1", "d0", "d1", "d2", "d3"};
  static const std::array<uint64_t, 4> sizes = {0, 100, 5000, 13 * BLOCK + 7};
  std::mt19937 rng(static_cast<unsigned>(seed));
  const auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::vector<std::shared_ptr<INode>> mine;
  for (int op = 0; op < 600; ++op) {
    INode& dir = *dirs[pick(dirs.size())];
    const std::string name = names[pick(names.size())];
    switch (pick(10)) {
      case 0:
      case 1: {
        const auto made = dir.create("n" + std::to_string(pick(5)), FileType::File, 0);
        expect_ok_or(made, ADD_OK, "create file", problems);
        if (!made) break;
        const auto data = filled(sizes[pick(sizes.size())], static_cast<uint8_t>(seed + 1));
        const auto written = (*made)->write_at(0, data);
        if (!written || *written != data.size()) problems.add("write of a new file failed");
        mine.push_back(*made);
        if (mine.size() > 3) mine.erase(mine.begin());
        break;
      }
      case 2:
        expect_ok_or(dir.create("s" + std::to_string(pick(2)), FileType::Dir, 0), ADD_OK,
                     "create dir", problems);
        break;
      case 3:
        if (!mine.empty()) {
          expect_ok_or(dir.link("n" + std::to_string(pick(5)), mine[pick(mine.size())]), ADD_OK,
                       "link", problems);
        }
        break;
      case 4:
      case 5:
        expect_ok_or(dir.unlink(name), UNLINK_OK, "unlink " + name, problems);
        break;
      case 9:
        if (!mine.empty()) {
          const auto resized = mine[pick(mine.size())]->resize(pick(3) * 3000);
          if (!resized) problems.add("resize of an own file failed");
        }
        break;
      default: {
        const auto& target = dirs[pick(dirs.size())];
        expect_ok_or(dir.move_(name, target, names[pick(names.size())]), MOVE_OK,
                     "move " + name, problems);
      }
    }
  }
}

TEST(ConcurrencyTest, RandomChangesInSharedDirectoriesKeepEveryInvariant) {
  on_new_volume(32 * tamblet_test::MIB, 20, [](tamblet_test::SfsVolume& made, Problems& problems) {
        auto& volume = made.fs;
        {
          std::vector<std::shared_ptr<INode>> dirs = {volume->root_inode()};
          for (int i = 0; i < 4; ++i) {
            dirs.push_back(dirs[0]->create("d" + std::to_string(i), FileType::Dir, 0).value());
          }
          on_threads(4, problems, [&](int i) { random_changes(i * 7919 + 1, dirs, problems); });
        }
      });
}

// Two creators and one linker race for each name; exactly one wins.
TEST(ConcurrencyTest, RacersForOneNameHaveExactlyOneWinner) {
  on_new_volume(16 * tamblet_test::MIB, 20, [](tamblet_test::SfsVolume& made, Problems& problems) {
        auto& volume = made.fs;
        constexpr int ROUNDS = 150;
        {
          auto root = volume->root_inode();
          auto shared = root->create("shared", FileType::Dir, 0).value();
          auto linked = root->create("linked", FileType::File, 0).value();
          std::array<std::array<std::atomic<int>, 3>, ROUNDS> outcome{};
          std::barrier start(3);
          on_threads(3, problems, [&](int who) {
            for (int round = 0; round < ROUNDS; ++round) {
              const std::string name = "same" + std::to_string(round);
              start.arrive_and_wait();
              const auto type = round % 2 == 0 ? FileType::File : FileType::Dir;
              const std::optional<FsError> error =
                  who == 2 ? error_of(shared->link(name, linked))
                           : error_of(shared->create(name, type, 0));
              const bool won = !error;
              if (error && *error != FsError::EntryExist) {
                problems.add(fmt::format("round {}: {}", round, error_text(*error)));
              }
              outcome[round][who] = won ? 1 : 0;
            }
          });
          int dir_wins = 0;
          for (int round = 0; round < ROUNDS; ++round) {
            const int wins = outcome[round][0] + outcome[round][1] + outcome[round][2];
            if (wins != 1) problems.add(fmt::format("round {}: {} winners", round, wins));
            if (round % 2 == 1 && outcome[round][2] == 0) dir_wins += 1;
          }
          const auto listed = shared->list().value();
          if (listed.size() != ROUNDS + 2) {
            problems.add(fmt::format("{} entries for {} names", listed.size(), ROUNDS));
          }
          if (shared->metadata()->link_count != 2U + dir_wins) {
            problems.add(fmt::format("shared has nlinks {} with {} subdirectories",
                                     shared->metadata()->link_count, dir_wins));
          }
        }
      });
}

// Readers find, read and release one file over and over while a writer does
// the same and rewrites it block by block: every block read is one the
// writer wrote whole, and nothing written is lost when the inode is
// released and loaded again. The file has its full length before the
// threads start (a growth racing a read is not one atomic step).
TEST(ConcurrencyTest, ReloadedInodeKeepsWhatItsWriterWrote) {
  constexpr uint64_t BLOCKS = 24;
  on_new_volume(16 * tamblet_test::MIB, 20, [](tamblet_test::SfsVolume& made, Problems& problems) {
        auto& volume = made.fs;
        constexpr int PASSES = 12;
        const auto value = [](int pass, uint64_t block) {
          return static_cast<uint8_t>((pass * 37 + block) % 250 + 1);
        };
        {
          auto root = volume->root_inode();
          if (!root->create("data", FileType::File, 0).value()->resize(BLOCKS * BLOCK)) {
            problems.add("resize failed");
          }
          std::atomic<bool> done{false};
          on_threads(4, problems, [&](int who) {
            if (who == 0) {
              for (int pass = 0; pass < PASSES; ++pass) {
                for (uint64_t b = 0; b < BLOCKS; ++b) {
                  auto file = root->find("data").value();
                  const auto written = file->write_at(b * BLOCK, filled(BLOCK, value(pass, b)));
                  if (!written || *written != BLOCK) problems.add("write failed");
                }
              }
              done = true;
              return;
            }
            std::vector<uint8_t> buf(BLOCKS * BLOCK);
            while (!done) {
              auto file = root->find("data").value();
              const auto read = file->read_at(0, buf);
              if (!read || *read != BLOCKS * BLOCK) {
                problems.add("read failed or came back short");
                continue;
              }
              for (uint64_t b = 0; b < BLOCKS; ++b) {
                const uint8_t first = buf[b * BLOCK];
                bool uniform = true;
                for (uint64_t i = 1; i < BLOCK; ++i) uniform = uniform && buf[b * BLOCK + i] == first;
                bool known = first == 0;  // not yet written
                for (int pass = 0; pass < PASSES; ++pass) known = known || first == value(pass, b);
                if (!uniform || !known) {
                  problems.add(fmt::format("block {} read back torn or unknown ({})", b, first));
                }
              }
            }
          });
          auto file = root->find("data").value();
          std::vector<uint8_t> buf(BLOCKS * BLOCK);
          if (file->read_at(0, buf).value_or(0) != BLOCKS * BLOCK) problems.add("final size");
          for (uint64_t b = 0; b < BLOCKS; ++b) {
            if (buf[b * BLOCK] != value(PASSES - 1, b) ||
                buf[b * BLOCK + BLOCK - 1] != value(PASSES - 1, b)) {
              problems.add(fmt::format("block {} lost its last write", b));
            }
          }
        }
      }, [](SimpleFileSystem& remounted, Problems& problems) {
        auto again = remounted.root_inode()->find("data").value();
        if (again->metadata()->size != BLOCKS * BLOCK) problems.add("size lost after remount");
      });
}

// ---- lookups racing the removal of what they look up ----

constexpr uint64_t RACED_FILE_BYTES = 2 * BLOCK;
constexpr uint8_t RACED_FILE_BYTE = 7;

// What a lookup of "x" may see while another thread creates, writes and
// removes it: the file with at most `max_links` links, holding nothing yet
// or all its bytes. Anything else means the lookup met an inode whose block
// had been given back, or read a stale record of it.
void check_raced_file(const ostrel_fs::vfs::Metadata& meta, uint16_t max_links,
                      const std::string& lookup, Problems& problems) {
  if (meta.file_type != FileType::File || meta.link_count > max_links ||
      (meta.size != 0 && meta.size != RACED_FILE_BYTES)) {
    problems.add(fmt::format("{}: type {}, {} links, {} bytes", lookup,
                             static_cast<int>(meta.file_type), meta.link_count, meta.size));
  }
}

void check_lookup_error(FsError error, const std::string& lookup, Problems& problems) {
  if (error != FsError::EntryNotFound) {
    problems.add(fmt::format("{}: {} for a name that is there or gone", lookup, error_text(error)));
  }
}

struct RacingLookup {
  const char* name;
  std::function<void(INode& dir, Problems& problems)> run;
};

const std::array<RacingLookup, 2> RACING_LOOKUPS = {{
    {"find",
     [](INode& dir, Problems& problems) {
       const auto found = dir.find("x");
       if (!found) return check_lookup_error(found.error(), "find", problems);
       // The directory is released before the metadata is read: the file may
       // have lost its name by then.
       check_raced_file((*found)->metadata().value(), 1, "find", problems);
       std::vector<uint8_t> buf(RACED_FILE_BYTES + 1);
       const auto read = (*found)->read_at(0, buf);
       const bool whole = read && *read == RACED_FILE_BYTES &&
                          std::all_of(buf.begin(), buf.begin() + RACED_FILE_BYTES,
                                      [](uint8_t b) { return b == RACED_FILE_BYTE; });
       if (!read || (*read != 0 && !whole)) problems.add("find: content is not what was written");
     }},
    {"get_entry_with_metadata",
     [](INode& dir, Problems& problems) {
       const auto entry = dir.get_entry_with_metadata(2);
       if (!entry) return check_lookup_error(entry.error(), "get_entry_with_metadata", problems);
       // The directory is held across the entry and the metadata: a file its
       // entry names has its one link.
       check_raced_file(entry->first, 1, "get_entry_with_metadata", problems);
       if (entry->first.link_count != 1 || entry->second != "x") {
         problems.add(fmt::format("get_entry_with_metadata: {} with {} links", entry->second,
                                  entry->first.link_count));
       }
     }},
}};

// Every kind of lookup races a thread that creates, writes, releases and
// removes "x" over and over, two threads per kind. `find` reads the file it
// holds, so an unlinked file is often reclaimed on a lookup thread while the
// next "x" is made under the same number. A lookup sees the file or nothing.
TEST(ConcurrencyTest, LookupsRacingRemovalSeeTheFileOrNothing) {
  on_new_volume(16 * tamblet_test::MIB, 20, [](tamblet_test::SfsVolume& made, Problems& problems) {
        auto& volume = made.fs;
        {
          auto dir = volume->root_inode()->create("d", FileType::Dir, 0).value();
          std::atomic<bool> done{false};
          constexpr int PER_LOOKUP = 2;
          on_threads(1 + PER_LOOKUP * static_cast<int>(RACING_LOOKUPS.size()), problems,
                     [&](int who) {
            if (who == 0) {
              for (int i = 0; i < 2000 && problems.empty(); ++i) {
                {
                  auto file = dir->create("x", FileType::File, 0).value();
                  if (file->write_at(0, filled(RACED_FILE_BYTES, RACED_FILE_BYTE)).value_or(0) !=
                      RACED_FILE_BYTES) {
                    problems.add("write of x failed");
                  }
                }
                if (!dir->unlink("x")) problems.add("unlink failed");
              }
              done = true;
              return;
            }
            const auto& lookup = RACING_LOOKUPS[(who - 1) / PER_LOOKUP];
            while (!done) lookup.run(*dir, problems);
          });
        }
      });
}

// A move out of E onto the name of E's own parent D (in D's parent P) races
// the removal of E from D. Both are refused (neither directory is empty), and
// neither may wait for the other forever.
TEST(ConcurrencyTest, MoveOntoTheSourcesParentRacingItsRemovalDoesNotDeadlock) {
  on_new_volume(16 * tamblet_test::MIB, 8, [](tamblet_test::SfsVolume& made, Problems& problems) {
        auto& volume = made.fs;
        {
          auto p = volume->root_inode()->create("P", FileType::Dir, 0).value();
          auto d = p->create("D", FileType::Dir, 0).value();
          auto e = d->create("E", FileType::Dir, 0).value();
          (void)e->create("f", FileType::File, 0).value();
          const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
          on_threads(2, problems, [&](int who) {
            while (std::chrono::steady_clock::now() < until) {
              const auto result = who == 0 ? e->move_("f", p, "D") : d->unlink("E");
              if (result || result.error() != FsError::DirNotEmpty) {
                problems.add(who == 0 ? "move was not refused" : "unlink was not refused");
                return;
              }
            }
          });
        }
      });
}

// ---- reading entries while they are rewritten ----

// Ways of reading entry 15 of a directory by its index.
struct EntryReader {
  const char* name;
  std::function<ostrel_fs::vfs::FsResult<std::string>(INode& dir)> read;
};

const std::array<EntryReader, 2> ENTRY_READERS = {{
    {"get_entry", [](INode& dir) { return dir.get_entry(15); }},
    {"get_entries",
     [](INode& dir) -> ostrel_fs::vfs::FsResult<std::string> {
       auto run = dir.get_entries(0, 16);
       if (!run) return std::unexpected(run.error());
       if (run->size() != 16) return std::unexpected(FsError::EntryNotFound);
       return (*run)[15];
     }},
}};

void PrintTo(const EntryReader& reader, std::ostream* out) { *out << reader.name; }

class EntryReadersTest : public ::testing::TestWithParam<EntryReader> {};

// Entry 15 spans the directory's first two blocks, which lie apart on the
// device, so writing or reading it takes two device transfers. One thread
// renames it in place between two names of 255 bytes while others read it
// by index: every read gives one of the two names, never a mix of both.
TEST_P(EntryReadersTest, ReadsOfAnEntryRenamedInPlaceGiveOneOfItsNames) {
  const EntryReader& reader = GetParam();
  on_new_volume(16 * tamblet_test::MIB, 30, [&](tamblet_test::SfsVolume& made, Problems& problems) {
        auto& volume = made.fs;
        const std::array<std::string, 2> names = {std::string(255, 'a'), std::string(255, 'b')};
        {
          auto root = volume->root_inode();
          auto dir = root->create("t", FileType::Dir, 0).value();
          // Takes the block after the directory's first one.
          (void)root->create("spacer", FileType::File, 0).value()->resize(BLOCK).value();
          for (int i = 2; i < 15; ++i) {
            (void)dir->create(fmt::format("f{}", i), FileType::File, 0).value();
          }
          (void)dir->create(names[0], FileType::File, 0).value();
          const auto first = SfsTestPeer::get_disk_block_id(*as_sfs(dir), 0).value();
          const auto second = SfsTestPeer::get_disk_block_id(*as_sfs(dir), 1).value();
          if (second == first + 1) problems.add("the directory's blocks are adjacent");
          std::atomic<bool> done{false};
          on_threads(3, problems, [&](int who) {
            if (who == 0) {
              for (int i = 0; i < 20000 && problems.empty(); ++i) {
                if (!dir->move_(names[i % 2], dir, names[(i + 1) % 2])) problems.add("rename failed");
              }
              done = true;
              return;
            }
            while (!done) {
              const auto name = reader.read(*dir);
              if (!name) {
                problems.add(fmt::format("{}: {}", reader.name, error_text(name.error())));
              } else if (*name != names[0] && *name != names[1]) {
                const auto a = std::count(name->begin(), name->end(), 'a');
                problems.add(fmt::format("{}: a name of {} bytes, {} of them 'a'", reader.name,
                                         name->size(), a));
              }
            }
          });
        }
      });
}

INSTANTIATE_TEST_SUITE_P(ConcurrencyTest, EntryReadersTest, ::testing::ValuesIn(ENTRY_READERS),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- content operations on one file from several threads ----

// A `write_at` of `length` bytes of `value` at `offset`, or a `resize` to
// `length`.
struct ContentOp {
  bool is_resize = false;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint8_t value = 0;
};

void apply(std::vector<uint8_t>& content, const ContentOp& op) {
  if (op.is_resize) {
    content.resize(op.length, 0);
    return;
  }
  if (op.offset + op.length > content.size()) content.resize(op.offset + op.length, 0);
  std::fill_n(content.begin() + static_cast<ptrdiff_t>(op.offset), op.length, op.value);
}

// What running `ops` one after another, in any order, can leave (`finals`)
// and every content seen on the way (`states`, `start` included).
struct SerialOutcomes {
  std::set<std::vector<uint8_t>> finals;
  std::set<std::vector<uint8_t>> states;
};

SerialOutcomes serial_outcomes(const std::vector<uint8_t>& start, const std::vector<ContentOp>& ops) {
  SerialOutcomes outcomes;
  outcomes.states.insert(start);
  std::vector<size_t> order(ops.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  do {
    auto content = start;
    for (const size_t i : order) {
      apply(content, ops[i]);
      outcomes.states.insert(content);
    }
    outcomes.finals.insert(content);
  } while (std::next_permutation(order.begin(), order.end()));
  return outcomes;
}

ContentOp random_content_op(std::mt19937& rng, uint8_t value) {
  const auto upto = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n)(rng); };
  ContentOp op;
  op.value = value;
  if (upto(3) == 0) {
    op.is_resize = true;
    op.length = upto(30 * BLOCK);
  } else {
    op.offset = upto(24 * BLOCK);
    op.length = upto(6 * BLOCK);
  }
  return op;
}

// Writers and resizers of one file race each other, a reader, a time setter,
// and two neighbouring files that keep taking the blocks the file gives up.
// After every round the file holds what some serial order of its operations
// gives, every read saw such a state, the neighbours hold exactly what their
// own writers wrote, and every block has one owner.
TEST(ConcurrencyTest, ContentOperationsOnOneFileRunAsIfOneAfterAnother) {
  on_new_volume(32 * tamblet_test::MIB, 60, [](tamblet_test::SfsVolume& made, Problems& problems) {
        auto& volume = made.fs;
        constexpr int ROUNDS = 300;
        constexpr int CONTENT_THREADS = 3;
        {
          auto root = volume->root_inode();
          auto file = root->create("f", FileType::File, 0).value();
          const std::array<std::shared_ptr<INode>, 2> neighbours = {
              root->create("g", FileType::File, 0).value(),
              root->create("h", FileType::File, 0).value()};
          std::mt19937 rng(20261222);
          std::vector<uint8_t> content;
          for (int round = 0; round < ROUNDS && problems.empty(); ++round) {
            std::vector<ContentOp> ops;
            for (int t = 0; t < CONTENT_THREADS; ++t) {
              ops.push_back(random_content_op(rng, static_cast<uint8_t>(round * 3 + t + 1)));
            }
            const auto outcomes = serial_outcomes(content, ops);
            const uint64_t neighbour_length = (round % 7 + 1) * BLOCK + 5;
            const ostrel_fs::vfs::Timestamp stamp{round, round};
            std::atomic<int> pending{CONTENT_THREADS};
            std::barrier start(CONTENT_THREADS + 4);
            on_threads(CONTENT_THREADS + 4, problems, [&](int who) {
              start.arrive_and_wait();
              if (who < CONTENT_THREADS) {
                const auto& op = ops[who];
                if (op.is_resize) {
                  if (!file->resize(op.length)) problems.add("resize failed");
                } else {
                  const auto written = file->write_at(op.offset, filled(op.length, op.value));
                  if (written.value_or(op.length + 1) != op.length) problems.add("write failed");
                }
                pending -= 1;
              } else if (who == CONTENT_THREADS) {
                std::vector<uint8_t> buf(40 * BLOCK);
                do {
                  const auto read = file->read_at(0, buf);
                  const std::vector<uint8_t> seen(buf.begin(),
                                                  buf.begin() + static_cast<ptrdiff_t>(read.value_or(0)));
                  if (!read || outcomes.states.count(seen) == 0) {
                    problems.add(fmt::format("round {}: a read saw {} bytes no serial order has",
                                             round, seen.size()));
                  }
                } while (pending > 0);
              } else if (who == CONTENT_THREADS + 1) {
                auto meta = file->metadata().value();
                meta.mtime = stamp;
                if (!file->set_metadata(meta)) problems.add("set_metadata failed");
              } else {
                const auto& neighbour = neighbours[who - CONTENT_THREADS - 2];
                if (!neighbour->resize(0)) problems.add("neighbour resize failed");
                const auto data = filled(neighbour_length, static_cast<uint8_t>(200 + who));
                if (neighbour->write_at(0, data).value_or(0) != data.size()) {
                  problems.add("neighbour write failed");
                }
              }
            });
            std::vector<uint8_t> buf(40 * BLOCK);
            const auto read = file->read_at(0, buf);
            content.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(read.value_or(0)));
            if (outcomes.finals.count(content) == 0) {
              problems.add(fmt::format("round {}: {} bytes left that no serial order gives", round,
                                       content.size()));
            }
            if (file->metadata().value().mtime != stamp) {
              problems.add(fmt::format("round {}: the time set was lost", round));
            }
            for (size_t n = 0; n < neighbours.size(); ++n) {
              const auto value = static_cast<uint8_t>(200 + CONTENT_THREADS + 2 + n);
              const auto got = neighbours[n]->read_at(0, buf);
              const bool same = got.value_or(0) == neighbour_length &&
                                std::all_of(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(neighbour_length),
                                            [&](uint8_t b) { return b == value; });
              if (!same) problems.add(fmt::format("round {}: neighbour {} lost its bytes", round, n));
            }
            check_invariants(*volume, *made.device, problems);
          }
        }
      });
}

}  // namespace
