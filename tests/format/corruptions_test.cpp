// One table of corruptions of the tiny image, each run through the three
// clients of the format: the checker, the validating reader and the live
// volume. A row names the fault code each client reports, or that the client
// does not see the damage by its role (the live volume trusts names, the
// reader never consults the free map for content blocks, only the checker
// counts links and leaks). A client that starts to see a corruption
// differently fails its row.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ostrel-fs-sfs/src/check.hpp"
#include "ostrel-fs-sfs/src/format/fault.hpp"
#include "ostrel-fs-sfs/src/format/tree_walk.hpp"
#include "ostrel-fs-sfs/src/image_checks.hpp"
#include "ostrel-fs-sfs/src/image_reader.hpp"
#include "ostrel-fs-sfs/src/lib/volume_impl.hpp"
#include "ostrel-fs/src/util/fatal.hpp"
#include "support/sfs_fixture.hpp"
#include "support/sfs_peer.hpp"
#include "support/tiny_image.hpp"

namespace {

using ostrel_fs_sfs::DirEntry;
using ostrel_fs_sfs::ImageReader;
using ostrel_fs_sfs::InodeRecord;
using ostrel_fs_sfs::SfsTestPeer;
using ostrel_fs_sfs::SimpleFileSystem;
using ostrel_fs_sfs::format::Fault;
using ostrel_fs_sfs::format::FaultCode;
using ostrel_fs_sfs::format::fault_name;
using ostrel_fs_sfs::structs::DiskFileType;
using tamblet_test::TinyImage;
using Tiny = tamblet_test::TinyImage;

// What a client saw: the codes of its faults, and whether an operation of
// the live volume failed without a code (a read of damaged content).
struct Seen {
  std::vector<FaultCode> codes;
  bool failed_io = false;

  bool has(FaultCode code) const {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  }
  std::string text() const {
    std::string out;
    for (const FaultCode code : codes) out += fmt::format("{} ", fault_name(code));
    return out + (failed_io ? "(failed io)" : "");
  }
};

Seen checker_sees(ostrel_fs::dev::Device& device) {
  Seen seen;
  for (const auto& violation : ostrel_fs_sfs::check::check_volume(device).violations) {
    seen.codes.push_back(violation.code);
  }
  return seen;
}

// The reader's view: the free map, then every record, block map and content
// reachable from the root, as the inspecting verbs read them.
class ReaderWalk {
 public:
  explicit ReaderWalk(const ImageReader& reader) : reader_(reader) {}

  Seen run() {
    keep(reader_.count_free_blocks());
    const auto root = reader_.root();
    if (!keep(root)) return seen_;
    enter(*root);
    tree_.run([this](Frame& frame) {
      if (frame.next == frame.entries.size()) return false;
      visit(frame.entries[frame.next++]);
      return true;
    });
    return seen_;
  }

 private:
  struct Frame {
    std::vector<DirEntry> entries;
    size_t next = 0;
  };

  template <class Result>
  bool keep(const Result& result) {
    if (!result) seen_.codes.push_back(result.error().code);
    return result.has_value();
  }

  void enter(const InodeRecord& dir) {
    auto entries = reader_.entries(dir);
    if (keep(entries)) tree_.push(dir.id, Frame{std::move(*entries), 0});
  }

  void visit(const DirEntry& entry) {
    if (entry.fault) return seen_.codes.push_back(entry.fault->code);
    if (entry.index < 2) return;
    const auto inode = reader_.inode(entry.id);
    if (!keep(inode)) return;
    if (inode->disk.file_type == DiskFileType::Dir) {
      if (tree_.meet(inode->id) == ostrel_fs_sfs::format::Met::First) enter(*inode);
      return;
    }
    const auto map = reader_.block_map(*inode);
    if (!keep(map)) return;
    std::vector<uint8_t> content(inode->disk.size);
    keep(reader_.read_content(*inode, *map, 0, content));
  }

  const ImageReader& reader_;
  ostrel_fs_sfs::format::TreeWalk<Frame> tree_;
  Seen seen_;
};

Seen reader_sees(const std::shared_ptr<ostrel_fs::dev::Device>& device) {
  const auto reader = ImageReader::open(device);
  if (!reader) return Seen{{FaultCode::NotSfs}, false};
  return ReaderWalk(*reader).run();
}

// The live volume's view, as mount serves it (damage is reported, never
// fatal): its open, then every inode named from the root, loaded as a lookup
// loads it, and every file's content read.
class VolumeWalk {
 public:
  explicit VolumeWalk(std::shared_ptr<SimpleFileSystem> fs) : fs_(std::move(fs)) {}

  Seen run() {
    visit(ostrel_fs_sfs::structs::ROOT_INODE_ID);
    tree_.run([this](Frame& frame) {
      const auto entry = SfsTestPeer::entry_at(*frame.dir, frame.next++);
      if (!entry) return false;
      visit(entry->id);
      return true;
    });
    return seen_;
  }

 private:
  struct Frame {
    std::shared_ptr<ostrel_fs_sfs::INodeImpl> dir;
    uint64_t next = 2;
  };

  void visit(uint64_t id) {
    auto loaded = SfsTestPeer::load_inode(*fs_, id);
    if (!loaded) return seen_.codes.push_back(loaded.error().code);
    auto inode = std::move(*loaded);
    const auto metadata = inode->metadata();
    if (!metadata) return void(seen_.failed_io = true);
    if (metadata->file_type == ostrel_fs::vfs::FileType::Dir) {
      if (tree_.meet(id) == ostrel_fs_sfs::format::Met::First) tree_.push(id, Frame{inode});
      return;
    }
    std::vector<uint8_t> content(metadata->size);
    try {
      if (!inode->read_at(0, content)) seen_.failed_io = true;
    } catch (const ostrel_fs::util::DamageError&) {
      seen_.failed_io = true;
    }
  }

  std::shared_ptr<SimpleFileSystem> fs_;
  ostrel_fs_sfs::format::TreeWalk<Frame> tree_;
  Seen seen_;
};

Seen volume_sees(const std::shared_ptr<tamblet_test::MemDevice>& device) {
  const ostrel_fs::util::ReportDamage reported;
  const auto fs = SimpleFileSystem::open(device);
  if (!fs) {
    const auto sb = tamblet_test::stored_super_block(*device);
    const auto damage = ostrel_fs_sfs::image_checks::super_block_damage(sb);
    return Seen{{damage ? damage->code : FaultCode::NotSfs}, false};
  }
  Seen seen = VolumeWalk(*fs).run();
  // Nothing the walk does is written back: the volume ends unchanged.
  return seen;
}

// What a client is expected to report for a corruption.
struct Expect {
  std::optional<FaultCode> code;  // nothing: the client does not see it
  bool failed_io = false;         // the live volume: a read fails, without a code

  static Expect of(FaultCode code) { return {code, false}; }
  static Expect unseen() { return {std::nullopt, false}; }
  static Expect io() { return {std::nullopt, true}; }
};

struct Row {
  const char* name;
  std::function<void(Tiny&)> corrupt;
  Expect checker, reader, volume;
};

void expect_seen(const char* client, const Seen& seen, const Expect& expect) {
  SCOPED_TRACE(fmt::format("{} saw: {}", client, seen.text()));
  if (expect.code) {
    EXPECT_TRUE(seen.has(*expect.code)) << "expected " << fault_name(*expect.code);
  } else if (expect.failed_io) {
    EXPECT_TRUE(seen.codes.empty());
    EXPECT_TRUE(seen.failed_io);
  } else {
    EXPECT_TRUE(seen.codes.empty() && !seen.failed_io) << "expected nothing";
  }
}

using E = Expect;
constexpr uint64_t BLOCK = 4096;

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      // Numbers an entry takes for an inode.
      {"entry names an inode outside the volume", [](Tiny& t) { t.entry_id(Tiny::ROOT_DATA, 2, 999); },
       E::of(FaultCode::BadInodeNumber), E::of(FaultCode::BadInodeNumber),
       E::of(FaultCode::BadInodeNumber)},
      {"entry names a free-map block", [](Tiny& t) { t.entry_id(Tiny::ROOT_DATA, 2, 2); },
       E::of(FaultCode::BadInodeNumber), E::of(FaultCode::BadInodeNumber),
       E::of(FaultCode::BadInodeNumber)},
      // Records.
      {"unknown type code", [](Tiny& t) { t.type(Tiny::A, 9); }, E::of(FaultCode::UnknownType),
       E::of(FaultCode::UnknownType), E::of(FaultCode::UnknownType)},
      {"root is a file", [](Tiny& t) { t.type(1, 1); }, E::of(FaultCode::RootNotDirectory),
       E::of(FaultCode::RootNotDirectory), E::of(FaultCode::RootNotDirectory)},
      {"fewer blocks than the size needs", [](Tiny& t) { t.blocks(Tiny::A, 1); },
       E::of(FaultCode::BlocksAgainstSize), E::of(FaultCode::BlocksAgainstSize),
       E::of(FaultCode::BlocksAgainstSize)},
      {"more blocks than the size needs", [](Tiny& t) { t.size(Tiny::A, 10); },
       E::of(FaultCode::BlocksAgainstSize), E::of(FaultCode::BlocksAgainstSize),
       E::of(FaultCode::BlocksAgainstSize)},
      // Block numbers a record holds.
      {"content block number 0", [](Tiny& t) { t.direct(Tiny::A, 1, 0); },
       E::of(FaultCode::MissingBlock), E::of(FaultCode::MissingBlock),
       E::of(FaultCode::MissingBlock)},
      {"content in a system block", [](Tiny& t) { t.direct(Tiny::A, 1, 2); },
       E::of(FaultCode::SystemBlockUsed), E::of(FaultCode::SystemBlockUsed),
       E::of(FaultCode::SystemBlockUsed)},
      {"content outside the volume", [](Tiny& t) { t.direct(Tiny::A, 1, 5000); },
       E::of(FaultCode::BlockOutsideVolume), E::of(FaultCode::BlockOutsideVolume),
       E::of(FaultCode::BlockOutsideVolume)},
      {"content block marked free", [](Tiny& t) { t.mark(Tiny::A1, true), t.unused(6); },
       E::of(FaultCode::UsedButFree), E::unseen(), E::of(FaultCode::UsedButFree)},
      // The image itself.
      {"content beyond the end of the image",
       [](Tiny& t) {
         t.direct(Tiny::A, 1, 15), t.mark(15, false), t.mark(Tiny::A1, true);
         t.truncate(15 * BLOCK + 10);
       },
       E::of(FaultCode::BlockBeyondDevice), E::of(FaultCode::BlockBeyondDevice), E::io()},
      {"free map of no blocks", [](Tiny& t) { t.put32(44, 0); }, E::of(FaultCode::FreeMapSize),
       E::of(FaultCode::FreeMapSize), E::of(FaultCode::BadInodeNumber)},
      // Names, which the live volume serves as stored.
      {"name holds '/'", [](Tiny& t) { t.put_text(t.name_at(Tiny::ROOT_DATA, 2), "x/y"); },
       E::of(FaultCode::NameHoldsSlash), E::of(FaultCode::NameHoldsSlash), E::unseen()},
      {"name repeated", [](Tiny& t) { t.put_text(t.name_at(Tiny::ROOT_DATA, 3), "a"); },
       E::of(FaultCode::NameRepeated), E::of(FaultCode::NameRepeated), E::unseen()},
      // Accounts only the checker keeps.
      {"link count", [](Tiny& t) { t.nlinks(Tiny::A, 3); }, E::of(FaultCode::LinkCount),
       E::unseen(), E::unseen()},
      {"leaked block", [](Tiny& t) { t.mark(12, false), t.unused(4); }, E::of(FaultCode::Leaked),
       E::unseen(), E::unseen()},
  };
  return table;
}

TEST(Corruptions, TheCheckerTheReaderAndTheVolumeAgreeOnEachRow) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    Tiny tiny;
    row.corrupt(tiny);
    const auto before = tiny.device->bytes();
    expect_seen("checker", checker_sees(*tiny.device), row.checker);
    expect_seen("reader", reader_sees(tiny.device), row.reader);
    expect_seen("volume", volume_sees(tiny.device), row.volume);
    EXPECT_EQ(tiny.device->bytes(), before) << "no client changes the image";
  }
}

// The sound tiny image: no client sees anything.
TEST(Corruptions, TheSoundImageIsCleanToAllThree) {
  Tiny tiny;
  expect_seen("checker", checker_sees(*tiny.device), E::unseen());
  expect_seen("reader", reader_sees(tiny.device), E::unseen());
  expect_seen("volume", volume_sees(tiny.device), E::unseen());
}

}  // namespace
