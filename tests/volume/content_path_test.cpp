// The content path at the device: every content byte a write covers reaches
// the device once (no zeroing before the data), bytes no write covers read
// back as zeros, runs of consecutive disk blocks move in one device call,
// `write_from` leaves the device exactly as the generic default does, and a
// directory entry appended inside the last block is written once, with the
// outcome of growing (zeroing) and then writing, damaged block maps included.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel-fs-sfs/src/lib/volume_impl.hpp"
#include "ostrel-fs-sfs/src/format/records.hpp"
#include "support/mem_device.hpp"
#include "support/sfs_fixture.hpp"
#include "support/sfs_peer.hpp"

namespace {

using namespace tamblet_test;
using ostrel_fs::vfs::FsError;
using ostrel_fs::vfs::FsResult;
using ostrel_fs::vfs::INode;
using ostrel_fs_sfs::INodeImpl;
using ostrel_fs_sfs::SfsTestPeer;

constexpr uint64_t BLOCK = 4096;

std::vector<uint8_t> pattern(uint64_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + seed) % 253 + 1);
  return bytes;
}

struct Volume {
  SfsVolume vol;
  std::shared_ptr<INodeImpl> file;
};

// A 64 MiB volume whose free blocks hold stale bytes, with one file of
// `old_size` bytes.
Volume volume_with_file(uint64_t old_size) {
  Volume v{create_volume(64 * MIB), nullptr};
  v.vol.device->poke(8 * BLOCK, std::vector<uint8_t>(6000 * BLOCK, 0xEE));
  auto made = v.vol.fs->root_inode()->create("f", ostrel_fs::vfs::FileType::File, 0).value();
  v.file = std::dynamic_pointer_cast<INodeImpl>(made);
  EXPECT_EQ(v.file->write_at(0, pattern(old_size, 1)).value_or(0), old_size);
  v.vol.device->clear_calls();
  return v;
}

// The disk blocks of the file's content blocks.
std::vector<uint64_t> data_blocks(INodeImpl& file) {
  std::vector<uint64_t> blocks;
  const uint64_t count = file.metadata().value().block_count;
  for (uint64_t i = 0; i < count; ++i)
    blocks.push_back(SfsTestPeer::get_disk_block_id(file, i).value());
  return blocks;
}

// How often each content byte in [0, length) was written by `calls`, given
// where the content blocks lie.
std::vector<int> writes_per_content_byte(const std::vector<DevCall>& calls,
                                         const std::vector<uint64_t>& blocks, uint64_t length) {
  std::vector<int> times(length, 0);
  for (const auto& call : calls) {
    if (call.op != DevOp::Write) continue;
    for (uint64_t i = 0; i < blocks.size(); ++i) {
      const uint64_t lo = std::max(call.offset, blocks[i] * BLOCK);
      const uint64_t hi = std::min(call.offset + call.length, (blocks[i] + 1) * BLOCK);
      for (uint64_t at = lo; at < hi; ++at) {
        const uint64_t byte = i * BLOCK + (at - blocks[i] * BLOCK);
        if (byte < length) times[byte] += 1;
      }
    }
  }
  return times;
}

// The device calls that touch a data block of the file.
uint64_t data_calls(const std::vector<DevCall>& calls, const std::vector<uint64_t>& blocks,
                    DevOp op) {
  uint64_t count = 0;
  for (const auto& call : calls) {
    if (call.op != op || call.length == 0) continue;
    const uint64_t first = call.offset / BLOCK;
    if (std::find(blocks.begin(), blocks.end(), first) != blocks.end()) count += 1;
  }
  return count;
}

// Runs of consecutive disk blocks among content blocks [first, last].
uint64_t runs(const std::vector<uint64_t>& blocks, uint64_t first, uint64_t last) {
  uint64_t count = 1;
  for (uint64_t i = first + 1; i <= last; ++i) count += blocks[i] != blocks[i - 1] + 1;
  return count;
}

struct WriteCase {
  const char* name;
  uint64_t old_size;
  uint64_t offset;
  uint64_t length;
};

class WriteOnceTest : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteOnceTest, CoveredBytesAreWrittenOnceAndHolesZeroedOnce) {
  const auto c = GetParam();
  auto v = volume_with_file(c.old_size);
  const auto data = pattern(c.length, 9);
  ASSERT_EQ(v.file->write_at(c.offset, data).value_or(0), c.length);
  const uint64_t end = std::max(c.old_size, c.offset + c.length);
  const auto calls = v.vol.device->calls();
  const auto blocks = data_blocks(*v.file);
  const auto times = writes_per_content_byte(calls, blocks, end);
  for (uint64_t b = 0; b < end; ++b) {
    const bool covered = b >= c.offset && b < c.offset + c.length;
    const bool exposed = b >= c.old_size;
    ASSERT_EQ(times[b], covered || exposed ? 1 : 0) << "content byte " << b;
  }
  // One device write per run of the data, and one per run of the hole.
  uint64_t want = runs(blocks, c.offset / BLOCK, (c.offset + c.length - 1) / BLOCK);
  if (c.offset > c.old_size) want += runs(blocks, c.old_size / BLOCK, (c.offset - 1) / BLOCK);
  EXPECT_EQ(data_calls(calls, blocks, DevOp::Write), want);

  std::vector<uint8_t> back(end);
  ASSERT_EQ(v.file->read_at(0, back).value_or(0), end);
  auto expected = pattern(c.old_size, 1);
  expected.resize(end, 0);
  std::copy(data.begin(), data.end(), expected.begin() + static_cast<ptrdiff_t>(c.offset));
  EXPECT_TRUE(back == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteOnceTest,
    testing::Values(WriteCase{"NewFile", 0, 0, 5 * MIB + 123},
                    WriteCase{"PastTheDoubleIndirectThreshold", 0, 0, 1040 * BLOCK + 7},
                    WriteCase{"AfterAHole", 0, 10000, 3 * BLOCK},
                    WriteCase{"AfterAHoleInsideTheLastBlock", 100, 1000, 50},
                    WriteCase{"OverTheOldEnd", 5000, 3000, 20000},
                    WriteCase{"InsideTheFile", 30000, 100, 9000}),
    [](const testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

TEST(ContentRunsTest, ReadsMoveRunsOfConsecutiveBlocksInOneCall) {
  auto v = volume_with_file(1100 * BLOCK + 5);
  const auto blocks = data_blocks(*v.file);
  ASSERT_EQ(runs(blocks, 0, blocks.size() - 1), 1U) << "a fresh volume gives consecutive blocks";
  v.vol.device->clear_calls();
  std::vector<uint8_t> back(1100 * BLOCK + 5);
  ASSERT_EQ(v.file->read_at(0, back).value_or(0), back.size());
  EXPECT_TRUE(back == pattern(back.size(), 1));
  const auto calls = v.vol.device->calls();
  EXPECT_EQ(data_calls(calls, blocks, DevOp::Read), 1U);
  // The map: the single-indirect entries in two pieces (two lookup windows),
  // one double-indirect entry and one run of second-level entries.
  EXPECT_EQ(v.vol.device->count(DevOp::Read), 1U + 4U);

  // A block in the middle that is not the next one splits the run.
  ASSERT_TRUE(SfsTestPeer::set_disk_block_id(*v.file, 500, blocks[500] + 5000).has_value());
  v.vol.device->clear_calls();
  std::vector<uint8_t> part(1000 * BLOCK);
  ASSERT_EQ(v.file->read_at(10, part).value_or(0), part.size());
  const auto split = v.vol.device->calls();
  std::vector<DevCall> data_reads;
  for (const auto& call : split) {
    if (call.length > 4 * 1024) data_reads.push_back(call);
  }
  ASSERT_EQ(data_reads.size(), 2U);
  EXPECT_EQ(data_reads[0].offset, blocks[0] * BLOCK + 10);
  EXPECT_EQ(data_reads[0].length, 500 * BLOCK - 10);
  EXPECT_EQ(data_reads[1].offset, (blocks[501]) * BLOCK);
}

// A source that hands out `total` bytes of a pattern in pieces of at most
// `piece` bytes, then ends (or fails, when `fail_at_end`).
struct Source {
  Source(uint64_t total, uint64_t piece, bool fail_at_end)
      : bytes(std::make_shared<const std::vector<uint8_t>>(pattern(total, 5))),
        piece(piece),
        fail_at_end(fail_at_end) {}
  FsResult<uint64_t> operator()(std::span<uint8_t> buf) {
    if (given >= bytes->size()) {
      if (fail_at_end) return std::unexpected(FsError::DeviceError);
      return 0;
    }
    const uint64_t n = std::min({uint64_t{buf.size()}, piece, bytes->size() - given});
    std::copy_n(bytes->begin() + static_cast<ptrdiff_t>(given), n, buf.begin());
    given += n;
    return n;
  }
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  uint64_t piece;
  bool fail_at_end;
  uint64_t given = 0;
};

struct FromCase {
  const char* name;
  uint64_t old_size;
  uint64_t offset;
  uint64_t length;
  uint64_t supplied;
  bool fails;
};

class WriteFromTest : public testing::TestWithParam<FromCase> {};

// The generic `INode::write_from` on one volume, the SFS one on another: the
// same result, the same record and free map, the same device bytes.
TEST_P(WriteFromTest, LeavesTheDeviceAsTheGenericDefaultDoes) {
  const auto c = GetParam();
  auto generic = volume_with_file(c.old_size);
  auto sfs = volume_with_file(c.old_size);
  const auto a = generic.file->INode::write_from(c.offset, c.length,
                                                 Source{c.supplied, 70000, c.fails});
  const auto b = sfs.file->write_from(c.offset, c.length, Source{c.supplied, 70000, c.fails});
  ASSERT_EQ(a.has_value(), b.has_value());
  if (a) {
    EXPECT_EQ(*a, *b);
  } else {
    EXPECT_EQ(a.error(), b.error());
  }
  EXPECT_EQ(generic.file->metadata().value(), sfs.file->metadata().value());
  EXPECT_EQ(free_blocks(*generic.vol.fs), free_blocks(*sfs.vol.fs));
  generic.file.reset();
  sfs.file.reset();
  generic.vol.fs.reset();
  sfs.vol.fs.reset();
  EXPECT_TRUE(generic.vol.device->bytes() == sfs.vol.device->bytes());
}

TEST(WriteFromOnceTest, AWholeSourceIsWrittenOnceInPieces) {
  auto v = volume_with_file(0);
  const uint64_t length = 9 * MIB + 77;
  ASSERT_EQ(v.file->write_from(0, length, Source{length, 1 * MIB, false}).value_or(0), length);
  const auto blocks = data_blocks(*v.file);
  const auto times = writes_per_content_byte(v.vol.device->calls(), blocks, length);
  EXPECT_TRUE(std::all_of(times.begin(), times.end(), [](int t) { return t == 1; }));
  std::vector<uint8_t> back(length);
  ASSERT_EQ(v.file->read_at(0, back).value_or(0), length);
  EXPECT_TRUE(back == pattern(length, 5));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFromTest,
    testing::Values(FromCase{"Whole", 0, 0, 6 * MIB + 3, 6 * MIB + 3, false},
                    FromCase{"WholeAfterAHole", 5000, 9000, 3 * BLOCK, 3 * BLOCK, false},
                    FromCase{"EndsEarly", 0, 0, 6 * MIB + 3, 2 * MIB + 11, false},
                    FromCase{"EndsAtOnce", 100, 200, 5 * BLOCK, 0, false},
                    FromCase{"EndsEarlyInsideTheOldSize", 30000, 0, 40000, 1000, false},
                    FromCase{"EndsEarlyAfterAHole", 5000, 20000, 10 * BLOCK, 3 * BLOCK, false},
                    FromCase{"Fails", 0, 0, 2 * MIB, 100000, true},
                    FromCase{"FailsAfterAHole", 10, 9000, 4 * BLOCK, 5000, true},
                    FromCase{"FailsInsideTheOldSize", 30000, 1000, 2000, 500, true}),
    [](const testing::TestParamInfo<FromCase>& info) { return info.param.name; });

// --- directory appends ---

enum class Alias { None, Indirect, DoubleIndirect, SecondLevel };

struct AppendCase {
  const char* name;
  uint64_t last_block;  // content block index holding the directory's end
  uint64_t in_block;    // bytes of that block inside the size (4096: a full block)
  // A damaged map: the last content block is this map block of the directory.
  Alias alias;
};

// A synchronised volume with directory "d" of `last_block` + 1 blocks (zeroed
// entries past "." and "..") and the size and damage of `c`, as device bytes.
std::vector<uint8_t> directory_image(const AppendCase& c) {
  auto vol = create_volume(64 * MIB);
  {
    auto root = vol.fs->root_inode();
    auto made = std::dynamic_pointer_cast<INodeImpl>(
        root->create("d", ostrel_fs::vfs::FileType::Dir, 0).value());
    // In two steps, so that the double-indirect block's entries name blocks
    // above 255 (the zeros of a covering entry then change them).
    EXPECT_TRUE(SfsTestPeer::_resize(*made, std::min<uint64_t>(c.last_block + 1, 1000) * BLOCK));
    EXPECT_TRUE(SfsTestPeer::_resize(*made, (c.last_block + 1) * BLOCK));
    const auto record = record_of(*made);
    uint64_t map_block = 0;
    if (c.alias == Alias::Indirect) map_block = record.indirect;
    if (c.alias == Alias::DoubleIndirect) map_block = record.db_indirect;
    if (c.alias == Alias::SecondLevel) {
      map_block = stored_entry(*vol.device, record.db_indirect,
                               (c.last_block - ostrel_fs_sfs::structs::INDIRECT_END) / 1024);
    }
    if (map_block != 0) {
      EXPECT_TRUE(SfsTestPeer::set_disk_block_id(*made, c.last_block, map_block));
    }
    SfsTestPeer::disk_inode(*made).write()->get_mut().size =
        static_cast<uint32_t>(c.last_block * BLOCK + c.in_block);
  }
  EXPECT_TRUE(vol.fs->sync());
  return vol.device->bytes();
}

struct AppendOutcome {
  std::string result;
  std::vector<uint8_t> device;
  uint32_t size = 0;
  uint32_t blocks = 0;
};

// Appends one entry to "d" of a volume opened on `image`: through
// `append_direntry`, or as growing to the longer size (which zeroes) and then
// writing the entry there.
AppendOutcome append_to(const std::vector<uint8_t>& image, bool through_append) {
  auto device = std::make_shared<MemDevice>(image);
  auto fs = ostrel_fs_sfs::SimpleFileSystem::open(device).value();
  auto dir = std::dynamic_pointer_cast<INodeImpl>(fs->root_inode()->find("d").value());
  const ostrel_fs_sfs::structs::DiskDirEntry entry{77, *ostrel_fs_sfs::structs::Str256::from_text("appended")};
  AppendOutcome out;
  const std::string fatal = fatal_message_of([&] {
    FsResult<void> done;
    if (through_append) {
      done = SfsTestPeer::append_direntry(*dir, entry);
    } else {
      const uint64_t size = record_of(*dir).size;
      done = SfsTestPeer::_resize(*dir, size + 260);
      if (done) {
        const auto written = SfsTestPeer::_write_at(*dir, size, entry.encode());
        if (!written) done = std::unexpected(written.error());
      }
    }
    out.result = done ? "ok" : fmt::format("{}", done.error());
  });
  if (fatal != "(no fatal error)") out.result = fatal;
  out.device = device->bytes();
  out.size = record_of(*dir).size;
  out.blocks = record_of(*dir).blocks;
  return out;
}

class DirectoryAppendTest : public testing::TestWithParam<AppendCase> {};

TEST_P(DirectoryAppendTest, EndsAsGrowingThenWriting) {
  const auto c = GetParam();
  const auto image = directory_image(c);
  const auto expected = append_to(image, false);
  const auto got = append_to(image, true);
  EXPECT_EQ(got.result, expected.result);
  EXPECT_EQ(got.size, expected.size);
  EXPECT_EQ(got.blocks, expected.blocks);
  EXPECT_TRUE(got.device == expected.device) << "the devices differ";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryAppendTest,
    testing::Values(AppendCase{"Direct", 3, 520, Alias::None},
                    AppendCase{"Indirect", 20, 1040, Alias::None},
                    AppendCase{"DoubleIndirect", 1040, 260, Alias::None},
                    AppendCase{"AcrossTwoBlocks", 20, 4000, Alias::None},
                    AppendCase{"IntoANewBlock", 20, 4096, Alias::None},
                    // The entry covers the map entry that names its own block.
                    AppendCase{"OwnIndirectBlockCovered", 80, 260, Alias::Indirect},
                    AppendCase{"OwnIndirectBlockBeside", 80, 1040, Alias::Indirect},
                    AppendCase{"OwnDoubleIndirectBlockCovered", 1102, 1, Alias::DoubleIndirect},
                    AppendCase{"OwnSecondLevelBlockCovered", 1102, 200, Alias::SecondLevel}),
    [](const testing::TestParamInfo<AppendCase>& info) { return info.param.name; });

// In a sound directory an entry that stays inside the last block reaches the
// device in one write of its 260 bytes, with nothing zeroed before it.
TEST(DirectoryAppendOnceTest, AnEntryInsideTheLastBlockIsWrittenOnce) {
  auto vol = create_volume(64 * MIB);
  auto root = std::dynamic_pointer_cast<INodeImpl>(vol.fs->root_inode());
  for (int n = 0; n < 40; ++n) {
    const uint64_t size = record_of(*root).size;
    const bool inside = size % BLOCK != 0 && size % BLOCK + 260 <= BLOCK;
    vol.device->clear_calls();
    ASSERT_TRUE(root->create("f" + std::to_string(n), ostrel_fs::vfs::FileType::File, 0));
    const auto blocks = data_blocks(*root);
    const auto times = writes_per_content_byte(vol.device->calls(), blocks, size + 260);
    if (!inside) continue;
    for (uint64_t b = size; b < size + 260; ++b) {
      ASSERT_EQ(times[b], 1) << "entry " << n << " byte " << b;
    }
    EXPECT_EQ(data_calls(vol.device->calls(), blocks, DevOp::Write), 1U) << n;
  }
}

}  // namespace
