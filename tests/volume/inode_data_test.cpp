// Inode content (read_at / write_at over the direct, single- and
// double-indirect ranges), metadata, device forwarding of character-device
// inodes, and the end of an inode's life.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel-fs-sfs/src/lib/volume_impl.hpp"
#include "ostrel-fs-sfs/src/format/records.hpp"
#include "ostrel-fs/src/util/fatal.hpp"
#include "ostrel-fs/src/util/log.hpp"
#include "support/mem_device.hpp"
#include "support/sfs_fixture.hpp"
#include "support/sfs_peer.hpp"
#include "support/stub_inode.hpp"

namespace {

using ostrel_fs::vfs::FileType;
using ostrel_fs::vfs::FsError;
using ostrel_fs::vfs::INode;
using ostrel_fs::vfs::Metadata;
using ostrel_fs::vfs::PollStatus;
using ostrel_fs::vfs::Timestamp;
using ostrel_fs_sfs::INodeImpl;
using ostrel_fs_sfs::SfsTestPeer;
using ostrel_fs_sfs::SimpleFileSystem;
using ostrel_fs_sfs::structs::DiskFileType;
using ostrel_fs_sfs::structs::DiskInode;
using tamblet_test::CapturedLog;
using tamblet_test::DevOp;
using tamblet_test::fatal_message_of;
using tamblet_test::MemDevice;
using tamblet_test::stored_inode;

constexpr uint64_t BLOCK = 4096;
// The largest value that the 32-bit size field of a stored record can hold, so no file may end
// past it.
constexpr uint64_t MAX_SIZE = 4294967295;
// Stale bytes left in free blocks, so that a hole that is not cleared shows.
constexpr uint8_t STALE = 0xEE;

// Byte `i` depends on its absolute offset in the file, so a block read from the wrong place shows.
// The period of 251 does not divide 4096: with seed 0, offset 0 gives 1, while offset 4096 gives
// 4096 * 31 % 251 + 1 = 222. Seeds 0 to 4 keep the values between 1 and 255, so that content
// cannot be mistaken for a zeroed hole; a larger seed can wrap to 0.
std::vector<uint8_t> pattern(uint64_t offset, uint64_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (uint64_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<uint8_t>((offset + i) * 31 % 251 + 1 + seed);
  }
  return bytes;
}

std::shared_ptr<INodeImpl> as_sfs(const std::shared_ptr<INode>& inode) {
  // The result is null when `inode` belongs to another implementation.
  return std::dynamic_pointer_cast<INodeImpl>(inode);
}

// An inode of another implementation that serves a device: it answers with
// fixed data and remembers what it was asked.
class FakeDeviceINode final : public tamblet_test::StubINode {
 public:
  struct Call {
    std::string op;
    // For an "ioctl" call this holds the command number, not an offset.
    uint64_t offset;
    std::vector<uint8_t> data;
  };

  ostrel_fs::vfs::FsResult<uint64_t> read_at(uint64_t offset, std::span<uint8_t> buf) override {
    std::fill(buf.begin(), buf.end(), uint8_t{'x'});
    record("read", offset, {});
    return buf.size();
  }
  ostrel_fs::vfs::FsResult<uint64_t> write_at(uint64_t offset,
                                              std::span<const uint8_t> data) override {
    record("write", offset, {data.begin(), data.end()});
    // More than was passed in, on purpose: a caller that sees 1005 for 5 bytes got the device's
    // own answer and not a length worked out by the volume.
    return data.size() + 1000;
  }
  ostrel_fs::vfs::FsResult<uint64_t> io_control(uint32_t cmd, uint64_t data) override {
    record("ioctl", cmd, {});
    // Command and argument both show in the result: 3 and 4 give 3004, so swapped or dropped
    // arguments would be noticed.
    return uint64_t{cmd} * 1000 + data;
  }

  std::vector<Call> calls() {
    // The list is copied under the lock, so the caller can go through it while further requests
    // are recorded.
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string op, uint64_t offset, std::vector<uint8_t> data) {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::move(op), offset, std::move(data)});
  }
  std::mutex mutex_;
  std::vector<Call> calls_;
};

class InodeDataTest : public tamblet_test::MountedVolumeTest {
 protected:
  static constexpr uint64_t CAPACITY = 32 * tamblet_test::MIB;
  // Enough for the largest file written here to completion: 1038 content blocks, the indirect
  // block, the double-indirect block, one second-level block and the inode itself make 1042.
  static constexpr uint64_t STALE_BLOCKS = 1100;

  void SetUp() override {
    // Formatting comes first, because it provides the device to poke and decides which blocks are
    // in use.
    mount_new(CAPACITY);
    // Blocks 4 on are free after formatting; fill them with stale bytes.
    device->poke(4 * BLOCK, std::vector<uint8_t>(STALE_BLOCKS * BLOCK, STALE));
  }

  // `data` becomes the device number of a character device. A failed creation is reported and
  // gives null, since a gtest ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<INodeImpl> new_file(const std::string& name,
                                      FileType type = FileType::File, uint64_t data = 0) {
    auto made = root->create2(name, type, 0777, data);
    EXPECT_TRUE(made.has_value()) << name;
    return made ? as_sfs(*made) : nullptr;
  }

  // A bare inode with a hand-made record, named by no entry.
  std::shared_ptr<INodeImpl> crafted(const DiskInode& record) {
    // The record needs a block of its own, because the block number doubles as the inode number.
    const auto block = SfsTestPeer::alloc_block(*volume);
    EXPECT_TRUE(block.has_value());
    return SfsTestPeer::_new_inode(*volume, *block,
                                   ostrel_fs::dirty::Dirty<DiskInode>::dirty_of(record));
  }
};

std::vector<uint8_t> read_all(INode& inode, uint64_t length) {
  // The filler 0x55 makes bytes that the read counted but did not store stand out from zeros and
  // from stale content.
  std::vector<uint8_t> bytes(length, 0x55);
  const auto read = inode.read_at(0, bytes);
  EXPECT_TRUE(read.has_value());
  EXPECT_EQ(read.value_or(0), length);
  return bytes;
}

// Compares without printing megabytes on a mismatch.
void expect_same_bytes(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  // `std::mismatch` with three iterators reads as many bytes from `want` as `got` holds, so the
  // sizes have to agree before it runs.
  ASSERT_EQ(got.size(), want.size());
  const auto diff = std::mismatch(got.begin(), got.end(), want.begin());
  if (diff.first != got.end()) {
    ADD_FAILURE() << "first difference at byte " << (diff.first - got.begin()) << ": got "
                  << int{*diff.first} << ", expected " << int{*diff.second};
  }
}

TEST_F(InodeDataTest, ContentAcrossBlockAndMapThresholdsReadsBackWithZeroHoles) {
  struct Write {
    uint64_t offset;
    uint64_t length;
  };
  // Blocks 0 to 11 are direct, the next 1024 (12 to 1035) go through the indirect block, and those
  // from 1036 on through the double-indirect block. The order matters: each write but the last
  // grows the file, some leaving a hole, and the last one fills part of an old hole in blocks 4
  // and 5 without changing the size.
  const std::vector<Write> writes = {
      {0, 1},                        // first byte
      {4095, 2},                     // across the first block boundary
      {8190, 4100},                  // three blocks
      {12 * BLOCK - 5, 10},          // direct slots into the single-indirect range
      {13 * BLOCK + 7, 1},           // after a hole
      {1036 * BLOCK - 3, 6},         // single- into double-indirect range
      {1037 * BLOCK + 100, 50},      // past another hole
      {20000, 3000},                 // overwrite inside
  };
  auto file = new_file("f");
  ASSERT_TRUE(file);
  // The expected content of the whole file. It grows with zeros, just as a hole must read, and
  // ends at 1037 * 4096 + 150 = 4247702 bytes.
  std::vector<uint8_t> model;
  uint8_t seed = 0;
  for (const auto& w : writes) {
    SCOPED_TRACE(w.offset);
    const auto data = pattern(w.offset, w.length, seed++);
    const auto written = file->write_at(w.offset, data);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, w.length);
    // Only a write that ends past the current size extends the model; the final one at 20000 ends
    // at 23000 and leaves it alone.
    if (model.size() < w.offset + w.length) model.resize(w.offset + w.length, 0);
    std::copy(data.begin(), data.end(), model.begin() + static_cast<ptrdiff_t>(w.offset));
    const auto meta = file->metadata();
    EXPECT_EQ(meta->size, model.size());
    // Holes count as blocks too, because the count is the size rounded up: after the second write
    // 4097 bytes make 2 blocks.
    EXPECT_EQ(meta->block_count, (model.size() + BLOCK - 1) / BLOCK);
  }
  {
    // The braces end the life of `record` before the file is read again below.
    const auto record = SfsTestPeer::disk_inode(*file).read();
    EXPECT_NE(record->get().indirect, 0U);
    EXPECT_NE(record->get().db_indirect, 0U);
  }
  expect_same_bytes(read_all(*file, model.size()), model);

  struct Read {
    uint64_t offset;
    uint64_t length;
  };
  // The fourth read starts on the last byte of block 1034, covers 1035 and 1036 and ends on the
  // first byte of 1037, so one call crosses from the single- into the double-indirect range with
  // partial blocks at both ends. The fifth asks for 100 bytes where 10 are left.
  const std::vector<Read> reads = {{4090, 12},
                                   {12 * BLOCK - 1, 2},
                                   {1036 * BLOCK - 1, 2},
                                   {1036 * BLOCK - 4097, 8194},
                                   {model.size() - 10, 100}};
  for (const auto& r : reads) {
    SCOPED_TRACE(r.offset);
    std::vector<uint8_t> buf(r.length, 0x55);
    const auto read = file->read_at(r.offset, buf);
    ASSERT_TRUE(read.has_value());
    const uint64_t expect = std::min(r.length, model.size() - r.offset);
    EXPECT_EQ(*read, expect);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(expect),
                           model.begin() + static_cast<ptrdiff_t>(r.offset)));
    // The part of the buffer past the returned count must be left as the caller had it, not
    // zeroed.
    EXPECT_TRUE(std::all_of(buf.begin() + static_cast<ptrdiff_t>(expect), buf.end(),
                            [](uint8_t b) { return b == 0x55; }));
  }

  // The handle goes first, so that the comparison below runs on an inode loaded from the device
  // and not on the one that did the writing.
  file.reset();
  remount();
  const auto again = root->find("f");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->metadata()->size, model.size());
  expect_same_bytes(read_all(**again, model.size()), model);
}

TEST_F(InodeDataTest, ReadAtOrPastTheEndAndShortTails) {
  auto file = new_file("f");
  ASSERT_EQ(file->write_at(0, pattern(0, 5000, 1)).value(), 5000U);
  // 5000 is exactly the end. Cut to 32 bits, 2^40 would become 0 and read the start of the file;
  // `UINT64_MAX` plus the buffer length of 10 would wrap round to 9 and seem to lie inside it.
  for (const uint64_t offset : {uint64_t{5000}, uint64_t{5001}, uint64_t{1} << 40, UINT64_MAX}) {
    std::vector<uint8_t> buf(10, 0x55);
    const auto read = file->read_at(offset, buf);
    ASSERT_TRUE(read.has_value()) << offset;
    EXPECT_EQ(*read, 0U) << offset;
    EXPECT_EQ(buf, std::vector<uint8_t>(10, 0x55));
  }
  std::vector<uint8_t> buf(2000, 0x55);
  // 2000 bytes are asked for at 4000 in a file of 5000, so the read is cut to 1000 and the second
  // half of the buffer keeps its filler.
  EXPECT_EQ(file->read_at(4000, buf).value(), 1000U);
  const auto want = pattern(0, 5000, 1);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 1000, want.begin() + 4000));
  EXPECT_TRUE(std::all_of(buf.begin() + 1000, buf.end(), [](uint8_t b) { return b == 0x55; }));
  std::vector<uint8_t> none;
  EXPECT_EQ(file->read_at(0, none).value(), 0U);
}

TEST_F(InodeDataTest, WritesGrowTheFileToTheirEnd) {
  {
    auto file = new_file("zero");
    // Counted after the file was created, so its inode block is not part of the difference.
    const uint64_t before = free_blocks();
    // An empty write still grows the file to its offset: 100 bytes, one new block. That block held
    // stale bytes, so the zeros read below show that it was cleared.
    EXPECT_EQ(file->write_at(100, {}).value(), 0U);
    EXPECT_EQ(file->metadata()->size, 100U);
    EXPECT_EQ(file->metadata()->block_count, 1U);
    EXPECT_EQ(free_blocks(), before - 1);
    EXPECT_EQ(read_all(*file, 100), std::vector<uint8_t>(100, 0));
  }
  {
    auto file = new_file("two");
    const uint64_t before = free_blocks();
    EXPECT_EQ(file->write_at(0, pattern(0, 5000, 2)).value(), 5000U);
    EXPECT_EQ(free_blocks(), before - 2);
    EXPECT_EQ(file->metadata()->size, 5000U);
    EXPECT_EQ(file->metadata()->block_count, 2U);
    EXPECT_EQ(read_all(*file, 5000), pattern(0, 5000, 2));

    // Overwrites the last 1000 bytes and adds 2000. The end at 7000 still fits the two blocks the
    // file has, which reach to 8192.
    EXPECT_EQ(file->write_at(4000, pattern(4000, 3000, 3)).value(), 3000U);
    EXPECT_EQ(file->metadata()->size, 7000U);
    auto want = pattern(0, 5000, 2);
    // The first 4000 bytes stay from the old write; everything after them must come from the new
    // one.
    want.resize(4000);
    const auto tail = pattern(4000, 3000, 3);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(read_all(*file, 7000), want);

    // A write that stays inside changes no size.
    EXPECT_EQ(file->write_at(10, pattern(10, 5, 4)).value(), 5U);
    EXPECT_EQ(file->metadata()->size, 7000U);
  }
  {
    // A symbolic link carries content like a file.
    auto link = new_file("link", FileType::SymLink);
    const std::string target = "some/where/else";
    EXPECT_EQ(link->write_at(0, std::span(reinterpret_cast<const uint8_t*>(target.data()),
                                          target.size()))
                  .value(),
              target.size());
    EXPECT_EQ(link->metadata()->size, target.size());
    const auto bytes = read_all(*link, target.size());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), target);
    EXPECT_TRUE(link->resize(3).has_value());
    EXPECT_EQ(link->metadata()->size, 3U);
  }
}

TEST_F(InodeDataTest, WritesEndingPastTheLargestSizeChangeNothing) {
  auto file = new_file("f");
  ASSERT_EQ(file->write_at(0, pattern(0, 10, 0)).value(), 10U);
  const uint64_t before = free_blocks();
  const std::vector<uint8_t> one(1, 7);
  struct Case {
    uint64_t offset;
    bool one_byte;
  };
  // One byte at `MAX_SIZE` ends at 2^32, one too far, and so does an empty write at 2^32. One byte
  // at `UINT64_MAX` has an end that wraps to 0, and 2^33 + 1 cut to 32 bits is 1, so a check made
  // after a wrap or a narrowing would let either through.
  for (const auto& c : {Case{MAX_SIZE, true}, Case{MAX_SIZE + 1, false}, Case{UINT64_MAX, true},
                        Case{UINT64_MAX, false}, Case{uint64_t{1} << 33, true}}) {
    SCOPED_TRACE(c.offset);
    device->clear_calls();
    const auto written = file->write_at(c.offset, c.one_byte ? std::span<const uint8_t>(one)
                                                             : std::span<const uint8_t>());
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), FsError::InvalidParam);
    // The refusal has to come before the growth starts; the calls were cleared just above, so this
    // counts only what the refused write did.
    EXPECT_EQ(device->count(DevOp::Write), 0U);
    EXPECT_EQ(file->metadata()->size, 10U);
    EXPECT_EQ(free_blocks(), before);
  }
  // `resize` keeps the same limit, here with a new size of 2^32.
  const auto resized = file->resize(MAX_SIZE + 1);
  ASSERT_FALSE(resized.has_value());
  EXPECT_EQ(resized.error(), FsError::InvalidParam);
  EXPECT_EQ(file->metadata()->size, 10U);
  EXPECT_EQ(read_all(*file, 10), pattern(0, 10, 0));
}

TEST_F(InodeDataTest, ContentOperationsRefuseWhatHasNoContent) {
  DiskInode block_device;
  block_device.file_type = DiskFileType::BlockDevice;
  block_device.nlinks = 1;
  DiskInode damaged = block_device;
  // A lookup refuses records with the type codes 9 and 0, so such inodes are built in memory to
  // reach the content operations at all.
  damaged.file_type = static_cast<DiskFileType>(9);
  DiskInode invalid = block_device;
  invalid.file_type = DiskFileType::Invalid;

  const std::vector<std::pair<std::string, std::shared_ptr<INode>>> inodes = {
      {"dir", root}, {"block device", crafted(block_device)}, {"code 9", crafted(damaged)},
      {"code 0", crafted(invalid)}};
  for (const auto& [what, inode] : inodes) {
    SCOPED_TRACE(what);
    std::vector<uint8_t> buf(10);
    EXPECT_EQ(inode->read_at(0, buf).error(), FsError::NotFile);
    EXPECT_EQ(inode->write_at(0, buf).error(), FsError::NotFile);
    EXPECT_EQ(inode->resize(10).error(), FsError::NotFile);
    EXPECT_EQ(inode->mmap({}).error(), FsError::NotSupported);
  }
  // Two entries of 260 bytes, "." and "..". Had the refused `resize(10)` gone through, the
  // directory would be cut inside its first entry.
  EXPECT_EQ(root->metadata()->size, 520U);
  EXPECT_EQ(root->list().value(), (std::vector<std::string>{".", ".."}));
}

TEST_F(InodeDataTest, MetadataReportsTheRecordPerType) {
  struct Case {
    DiskFileType code;
    uint64_t device;
    FileType type;
    uint64_t size;
  };
  // Every record stores the size 1234, but the two device types must report 0. The device number
  // is passed on for all five types, not just for character devices.
  const std::vector<Case> cases = {
      {DiskFileType::File, 100, FileType::File, 1234},
      {DiskFileType::Dir, 100, FileType::Dir, 1234},
      {DiskFileType::SymLink, 100, FileType::SymLink, 1234},
      {DiskFileType::CharDevice, 42, FileType::CharDevice, 0},
      {DiskFileType::BlockDevice, 100, FileType::BlockDevice, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    DiskInode record;
    record.file_type = c.code;
    record.size = 1234;
    record.blocks = 0;
    record.nlinks = 3;
    record.device_inode_id = c.device;
    // Times before 1970 and seconds beyond 32 bits must come through unchanged, which a narrower
    // or unsigned conversion would spoil.
    record.atime_seconds = -5;
    record.atime_nanoseconds = 6;
    record.mtime_seconds = 7;
    record.mtime_nanoseconds = 8;
    record.ctime_seconds = 1LL << 40;
    record.ctime_nanoseconds = 999999999;
    const auto inode = crafted(record);
    const auto meta = inode->metadata();
    ASSERT_TRUE(meta.has_value());
    Metadata want;
    want.device_id = 0;
    want.inode_id = inode->id;
    want.size = c.size;
    want.block_size = 4096;
    want.block_count = 0;
    want.atime = {-5, 6};
    want.mtime = {7, 8};
    want.ctime = {1LL << 40, 999999999};
    want.link_count = 3;
    want.uid = 0;
    want.gid = 0;
    want.special_device_id = c.device;
    // The record has no permission bits set here, yet the mode reported is 0777 for each type.
    want.mode = 0777;
    want.file_type = c.type;
    EXPECT_EQ(*meta, want);
  }

  const auto file = new_file("f");
  ASSERT_EQ(file->write_at(0, pattern(0, 9000, 0)).value(), 9000U);
  const auto meta = file->metadata().value();
  EXPECT_EQ(meta.size, 9000U);
  EXPECT_EQ(meta.block_count, 3U);
  EXPECT_EQ(meta.link_count, 1U);
  // 100 is what `create2` leaves as the device number of an ordinary file, even though `new_file`
  // passed 0.
  EXPECT_EQ(meta.special_device_id, 100U);
  EXPECT_EQ(meta.inode_id, file->id);

  const auto tty = new_file("tty", FileType::CharDevice, 77);
  const auto tty_meta = tty->metadata().value();
  EXPECT_EQ(tty_meta.size, 0U);
  EXPECT_EQ(tty_meta.special_device_id, 77U);
  EXPECT_EQ(tty_meta.file_type, FileType::CharDevice);
  // The number given at creation ends up in the inode object as well as in the metadata.
  EXPECT_EQ(tty->device_inode_id, 77U);
}

TEST_F(InodeDataTest, SetMetadataChangesOnlyTheTimes) {
  auto file = new_file("f");
  ASSERT_EQ(file->write_at(0, pattern(0, 5000, 0)).value(), 5000U);
  const Metadata before = file->metadata().value();
  // Each field other than the device id and block size gets a new value, so that one taken over by
  // mistake shows when the whole metadata is compared.
  Metadata change = before;
  change.size = 99999;
  change.mode = 0;
  change.link_count = 9;
  change.inode_id = 12345;
  change.block_count = 77;
  change.uid = 5;
  change.gid = 6;
  change.special_device_id = 3;
  change.file_type = FileType::Dir;
  change.atime = {-3, 5};
  change.mtime = {1700000000, 999999999};
  change.ctime = {7, 0};
  ASSERT_TRUE(file->set_metadata(change).has_value());

  Metadata want = before;
  want.atime = change.atime;
  want.mtime = change.mtime;
  want.ctime = change.ctime;
  EXPECT_EQ(file->metadata().value(), want);
  EXPECT_EQ(read_all(*file, 5000), pattern(0, 5000, 0));

  // Syncing brings the record to the device, where it is read directly, without going through the
  // mounted volume.
  ASSERT_TRUE(file->sync_all().has_value());
  const auto stored = stored_inode(*device, file->id);
  EXPECT_EQ(stored.atime_seconds, -3);
  EXPECT_EQ(stored.atime_nanoseconds, 5);
  EXPECT_EQ(stored.mtime_seconds, 1700000000);
  EXPECT_EQ(stored.mtime_nanoseconds, 999999999);
  EXPECT_EQ(stored.ctime_seconds, 7);
  EXPECT_EQ(stored.size, 5000U);
  EXPECT_EQ(stored.nlinks, 1U);
  EXPECT_EQ(stored.file_type, DiskFileType::File);

  file.reset();
  remount();
  // Compares the times as well, so neither loading the inode nor looking it up may touch them.
  EXPECT_EQ(root->find("f").value()->metadata().value(), want);
}

TEST_F(InodeDataTest, IoControlWithoutADeviceFailsAndWarnsOnlyForCharDevices) {
  auto file = new_file("f");
  auto tty = new_file("tty", FileType::CharDevice, 5);
  // Installed after both files exist, because allocating blocks logs messages too and the first
  // check expects none.
  CapturedLog log;
  EXPECT_EQ(file->io_control(1, 2).error(), FsError::IOCTLError);
  EXPECT_EQ(root->io_control(1, 2).error(), FsError::IOCTLError);
  EXPECT_TRUE(log.entries().empty());

  EXPECT_EQ(tty->io_control(1, 2).error(), FsError::IOCTLError);
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].level, ostrel_fs::util::log::Level::Warn);
  EXPECT_EQ(entries[0].target, "ostrel_fs_sfs");
  EXPECT_EQ(entries[0].message, "cannot find corresponding device inode in call_inoctl");

  std::vector<uint8_t> buf(4);
  // With no device registered under number 5, content requests fail as a device error, while
  // `resize` is refused for the type itself, whether or not a device is there.
  EXPECT_EQ(tty->read_at(0, buf).error(), FsError::DeviceError);
  EXPECT_EQ(tty->write_at(0, buf).error(), FsError::DeviceError);
  EXPECT_EQ(tty->resize(4).error(), FsError::NotFile);
  EXPECT_EQ(tty->metadata()->size, 0U);
}

TEST_F(InodeDataTest, CharDeviceRequestsGoToTheRegisteredInode) {
  auto served = std::make_shared<FakeDeviceINode>();
  auto tty = new_file("tty", FileType::CharDevice, 42);
  auto other = new_file("other", FileType::CharDevice, 43);
  // Looked up at each call: registering after the inode was made works.
  SfsTestPeer::device_registry(*volume).write()->emplace(42, served);

  std::vector<uint8_t> buf(5, 0);
  EXPECT_EQ(tty->read_at(7, buf).value(), 5U);
  EXPECT_EQ(buf, std::vector<uint8_t>(5, 'x'));
  const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
  // 5 bytes plus the 1000 that the fake adds: the device's result is handed back as it is.
  EXPECT_EQ(tty->write_at(9, hello).value(), 1005U);
  EXPECT_EQ(tty->io_control(3, 4).value(), 3004U);
  const auto calls = served->calls();
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_EQ(calls[0].op, "read");
  EXPECT_EQ(calls[0].offset, 7U);
  EXPECT_EQ(calls[1].op, "write");
  EXPECT_EQ(calls[1].offset, 9U);
  EXPECT_EQ(calls[1].data, hello);
  EXPECT_EQ(calls[2].op, "ioctl");
  EXPECT_EQ(calls[2].offset, 3U);
  // The device inode's own record is untouched by forwarded writes.
  EXPECT_EQ(SfsTestPeer::disk_inode(*tty).read()->get().size, 0U);
  EXPECT_EQ(SfsTestPeer::disk_inode(*tty).read()->get().blocks, 0U);

  EXPECT_EQ(other->read_at(0, buf).error(), FsError::DeviceError);
  EXPECT_EQ(other->write_at(0, hello).error(), FsError::DeviceError);
  // `other` has number 43, which nobody registered; its requests must fail without reaching the
  // device under 42.
  EXPECT_EQ(served->calls().size(), 3U);
}

TEST_F(InodeDataTest, PollIsAlwaysReadyAndMmapIsNotSupported) {
  auto file = new_file("f");
  // No device is registered under number 1, so the poll result cannot come from one.
  auto tty = new_file("tty", FileType::CharDevice, 1);
  const PollStatus ready{.readable = true, .writable = true, .error = false};
  for (const std::shared_ptr<INode>& inode : {std::shared_ptr<INode>(file), root,
                                              std::shared_ptr<INode>(tty)}) {
    EXPECT_EQ(inode->poll().value(), ready);
    auto pending = inode->async_poll();
    ASSERT_TRUE(pending);
    // The pending poll finishes the first time it is driven.
    EXPECT_EQ(pending->drive().value(), ready);
    EXPECT_TRUE(pending->completed());
    EXPECT_EQ(inode->mmap({.start_vaddr = 0x1000, .end_vaddr = 0x2000}).error(),
              FsError::NotSupported);
  }
}

// Both ways a last link goes: through `unlink`, and by `nlinks_dec` itself.
TEST_F(InodeDataTest, ReleasingAnUnlinkedInodeReturnsItsBlocksAndKeepsItsOldRecord) {
  for (const bool through_unlink : {true, false}) {
    SCOPED_TRACE(through_unlink ? "unlink" : "nlinks_dec");
    std::shared_ptr<INodeImpl> file;
    if (through_unlink) {
      file = new_file("f");
    } else {
      file = SfsTestPeer::new_inode_file(*volume).value();
      // An inode made this way starts with no links, and lowering a count of 0 is fatal, so it is
      // given the one link that `nlinks_dec` takes away.
      SfsTestPeer::disk_inode(*file).write()->get_mut().nlinks = 1;
    }
    ASSERT_EQ(file->write_at(0, pattern(0, 3 * BLOCK, 5)).value(), 3 * BLOCK);
    // A copy of the record, kept to compare with the device once the inode is gone. The three
    // blocks are all direct, so there are no map blocks to count.
    const auto before = SfsTestPeer::disk_inode(*file).read()->get();
    ASSERT_EQ(before.blocks, 3U);
    const uint64_t free_before = free_blocks();

    if (through_unlink) {
      ASSERT_TRUE(root->unlink("f").has_value());
    } else {
      SfsTestPeer::nlinks_dec(*file);
    }
    EXPECT_EQ(file->metadata()->link_count, 0U);
    // Dropping the last link frees nothing yet; the blocks go only when the last handle does, so a
    // holder can go on reading.
    EXPECT_EQ(free_blocks(), free_before);
    // Still fully usable while held.
    EXPECT_EQ(read_all(*file, 3 * BLOCK), pattern(0, 3 * BLOCK, 5));

    const uint64_t id = file->id;
    // Captures just the release, which makes exactly four messages: three content blocks and the
    // inode.
    CapturedLog log;
    file.reset();
    EXPECT_EQ(free_blocks(), free_before + 4);
    for (const uint64_t block : {before.direct[0], before.direct[1], before.direct[2],
                                 static_cast<uint32_t>(id)}) {
      EXPECT_TRUE(tamblet_test::is_free(*volume, block)) << block;
    }
    const auto freed = log.messages("ostrel_fs_sfs");
    ASSERT_EQ(freed.size(), 4U);
    // The inode's own block is freed last; the order of the content blocks before it is left open.
    EXPECT_EQ(freed[3], fmt::format("free block {:#x}", id));
    for (const uint32_t block : {before.direct[0], before.direct[1], before.direct[2]}) {
      EXPECT_NE(std::find(freed.begin(), freed.begin() + 3, fmt::format("free block {:#x}", block)),
                freed.begin() + 3);
    }
    // The release writes the link count of 0 but leaves size, block count and pointers in place,
    // although their blocks are free now.
    const auto stored = stored_inode(*device, id);
    EXPECT_EQ(stored.nlinks, 0U);
    EXPECT_EQ(stored.blocks, 3U);
    EXPECT_EQ(stored.size, 3 * BLOCK);
    EXPECT_EQ(stored.direct[0], before.direct[0]);
    EXPECT_EQ(stored.direct[1], before.direct[1]);
    EXPECT_EQ(stored.direct[2], before.direct[2]);
    // The map and the counter are kept separately, so freeing has to change both by the same
    // amount.
    EXPECT_EQ(tamblet_test::free_bit_count(*volume), tamblet_test::unused_blocks(*volume));
  }
}

TEST_F(InodeDataTest, ReleasingALinkedInodeFreesNothing) {
  // The handle lives only inside the lambda, so the inode is already released when `id` is set.
  const uint64_t id = [&] {
    auto file = new_file("f");
    EXPECT_EQ(file->write_at(0, pattern(0, 100, 0)).value(), 100U);
    return file->id;
  }();
  const uint64_t free_now = free_blocks();
  EXPECT_FALSE(tamblet_test::is_free(*volume, id));
  // Nothing was synced by hand: the release itself wrote the record back.
  EXPECT_EQ(stored_inode(*device, id).nlinks, 1U);
  EXPECT_EQ(stored_inode(*device, id).size, 100U);
  EXPECT_EQ(read_all(*root->find("f").value(), 100), pattern(0, 100, 0));
  EXPECT_EQ(free_blocks(), free_now);
}

TEST_F(InodeDataTest, LoweringAZeroLinkCountIsFatal) {
  const uint64_t before = free_blocks();
  {
    auto file = SfsTestPeer::new_inode_file(*volume).value();
    EXPECT_EQ(fatal_message_of([&] { SfsTestPeer::nlinks_dec(*file); }),
              "assertion failed: disk_inode.nlinks > 0");
    // The check stops the call before the count is lowered, so it does not wrap below 0.
    EXPECT_EQ(file->metadata()->link_count, 0U);
  }
  // An inode without links gives its block back when its handle goes, even after the fatal error.
  EXPECT_EQ(free_blocks(), before);
  EXPECT_FALSE(ostrel_fs::util::fatal_pending());
}

// A root that is not a directory (an unknown type code, or a file) is damage
// when it is loaded, as any other record with an unknown type code is refused
// at lookup (see hostile_image_test.cpp): nothing is loaded.
TEST_F(InodeDataTest, ARootThatIsNoDirectoryIsDamageWhenLoaded) {
  for (const uint16_t code : {uint16_t{0}, uint16_t{1}, uint16_t{6}, uint16_t{9}}) {
    SCOPED_TRACE(code);
    // Both are let go before the poke, so that nothing still held in memory is written over the
    // changed type code.
    root.reset();
    volume.reset();
    const std::vector<uint8_t> bytes = {static_cast<uint8_t>(code),
                                        static_cast<uint8_t>(code >> 8)};
    // The type code is 16 bits wide, low byte first, and follows the 32-bit size at the start of
    // the record.
    device->poke(ostrel_fs_sfs::structs::ROOT_INODE_ID * BLOCK + 4, bytes);
    volume = ostrel_fs_sfs::SimpleFileSystem::open(device).value();
    // Opening the volume does not look at the root's type; the error comes with the first load.
    // The assignment does not complete then, so `root` stays null.
    EXPECT_EQ(fatal_message_of([&] { root = volume->root_inode(); }),
              fmt::format("inode 1: the root is not a directory (type code {})", code));
    EXPECT_EQ(root, nullptr);
    EXPECT_TRUE(SfsTestPeer::inodes(*volume).read()->empty());
    // Puts back type 2, a directory, so that the next round and the final remount start from a
    // sound image.
    device->poke(ostrel_fs_sfs::structs::ROOT_INODE_ID * BLOCK + 4, std::vector<uint8_t>{2, 0});
  }
  EXPECT_FALSE(ostrel_fs::util::fatal_pending());
  remount();
}

// Runs `hook` once, on the thread that allocates, when the `nth` block is
// allocated while it is installed.
class AllocationHook final : public ostrel_fs::util::log::Logger {
 public:
  AllocationHook(uint64_t nth, std::function<void()> hook) : nth_(nth), hook_(std::move(hook)) {}
  bool enabled(ostrel_fs::util::log::Level, std::string_view target) const override {
    return target == "ostrel_fs_sfs";
  }
  void log(const ostrel_fs::util::log::Record& record) override {
    // The counter moves only for messages that begin with "alloc block". It passes `nth_` once, so
    // allocations made by the hook itself cannot start it again.
    if (record.message.rfind("alloc block", 0) != 0 || ++seen_ != nth_) return;
    hook_();
  }

 private:
  uint64_t nth_;
  std::function<void()> hook_;
  uint64_t seen_ = 0;
};

// A growth that runs out of blocks gives back what it took and restores the
// block map, but keeps a link and a time that another thread set while it
// was allocating; the file stays whole under its second name.
TEST_F(InodeDataTest, AFailedGrowthKeepsALinkAndATimeSetMeanwhile) {
  for (const bool by_write : {false, true}) {
    SCOPED_TRACE(by_write ? "write_at" : "resize");
    // Each round needs its own names, because "fr2" is still in the root when the second round
    // runs.
    const std::string first = by_write ? "fw" : "fr";
    const std::string second = first + "2";
    auto file = new_file(first);
    ASSERT_TRUE(file->write_at(0, pattern(0, 3 * BLOCK, 1)).has_value());
    const uint64_t free_before = free_blocks();
    const Timestamp stamp{1234567, 89};
    // The file already has 3 blocks, so it would need at least 47 more than are free: the growth
    // must fail, and for lack of space, not for its size.
    const uint64_t too_long = (free_before + 50) * BLOCK;

    // Block 2000 lies beyond the 1036 that the direct and single-indirect ranges cover, so much of
    // the growth has to be undone after the hook has run.
    auto hook = std::make_shared<AllocationHook>(2000, [&] {
      ASSERT_TRUE(root->link(second, file).has_value());
      auto meta = file->metadata().value();
      // `set_metadata` takes over only the times, so the other fields in `meta` do no harm.
      meta.mtime = stamp;
      ASSERT_TRUE(file->set_metadata(meta).has_value());
    });
    ostrel_fs::util::log::set_logger(hook);
    const bool grown = by_write ? file->write_at(0, std::vector<uint8_t>(too_long, 7)).has_value()
                                : file->resize(too_long).has_value();
    // The hook refers to variables of this round, so it is removed before an ASSERT can leave the
    // test.
    ostrel_fs::util::log::set_logger(nullptr);
    ASSERT_FALSE(grown) << "the volume has no room for " << too_long << " bytes";

    const auto meta = file->metadata().value();
    // Restoring the whole record as it was before the growth would bring back a count of 1; the
    // unlink below would then free blocks that the second name still uses.
    EXPECT_EQ(meta.link_count, 2U);
    EXPECT_EQ(meta.mtime, stamp);
    EXPECT_EQ(meta.size, 3 * BLOCK);
    EXPECT_EQ(meta.block_count, 3U);
    // The new entry fits the block the root already has, so the link costs none.
    EXPECT_EQ(free_blocks(), free_before);
    // For `write_at` this also shows that no byte of the new data, all 7s, was stored before the
    // growth had succeeded.
    expect_same_bytes(read_all(*file, 3 * BLOCK), pattern(0, 3 * BLOCK, 1));

    // Removing the first name and letting go keeps the inode for the second.
    const auto id = file->id;
    ASSERT_TRUE(root->unlink(first).has_value());
    file.reset();
    EXPECT_EQ(free_blocks(), free_before);
    remount();
    auto again = root->find(second);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)->metadata()->inode_id, id);
    EXPECT_EQ((*again)->metadata()->link_count, 1U);
    EXPECT_EQ((*again)->metadata()->mtime, stamp);
    expect_same_bytes(read_all(**again, 3 * BLOCK), pattern(0, 3 * BLOCK, 1));
  }
}

}  // namespace
