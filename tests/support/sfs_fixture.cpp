/*
 * Sets up volumes on in-memory devices and lets tests compare two views of them: the state the
 * mounted volume holds, reached through SfsTestPeer, and the records decoded from the device's
 * bytes. The two can differ until the volume is synchronised or released. Volumes come either from
 * the library's own formatting or from an image written here by hand, which gives tests a second
 * source to hold the library against. Fixtures for mounting, fatal errors and log capture complete
 * the set.
 */
#include "support/sfs_fixture.hpp"

#include <stdexcept>

#include "ostrel-fs/src/util/fatal.hpp"
#include "support/sfs_peer.hpp"

namespace tamblet_test {

using ostrel_fs_sfs::INodeImpl;
using ostrel_fs_sfs::SfsTestPeer;
using ostrel_fs_sfs::SimpleFileSystem;
using namespace ostrel_fs_sfs::structs;

// Clears what an earlier test may have left, so that it isn't blamed on this one.
void FatalFreeTest::SetUp() { ostrel_fs::util::detail::clear_fatal_pending(); }

void FatalFreeTest::TearDown() {
  EXPECT_FALSE(ostrel_fs::util::fatal_pending()) << "a fatal error was left pending";
  ostrel_fs::util::detail::clear_fatal_pending();
}

void write_formatted_image(MemDevice& device, uint64_t blocks) {
  // Rounds up, so a last, partly used block of the map is counted.
  const uint64_t freemap_blocks = (blocks + BITS_PER_BLOCK - 1) / BITS_PER_BLOCK;
  const uint64_t root_content = FREE_MAP_START + freemap_blocks;

  SuperBlock sb;
  sb.magic = SFS_MAGIC;
  sb.blocks = static_cast<uint32_t>(blocks);
  // The 3 are the super block, the root inode and the block of root entries. For 16 blocks the map
  // takes one, which leaves 12 unused.
  sb.unused_blocks = static_cast<uint32_t>(blocks - freemap_blocks - 3);
  sb.info = *Str32::from_text("simple file system");
  sb.freemap_blocks = static_cast<uint32_t>(freemap_blocks);
  device.poke(0, sb.encode());

  std::vector<uint8_t> map(freemap_blocks * BLOCK_SIZE, 0);
  // A set bit means free. Bits past the last block stay 0, so they never look free. For 16 blocks,
  // bits 4 to 15 are set: the first byte is 0xF0, the second 0xFF, and the count of 12 matches
  // `unused_blocks`.
  for (uint64_t b = root_content + 1; b < blocks; ++b) map[b / 8] |= uint8_t(1U << (b % 8));
  device.poke(FREE_MAP_START * BLOCK_SIZE, map);

  DiskInode root;
  root.size = 2 * DIR_ENTRY_SIZE;
  root.file_type = DiskFileType::Dir;
  // The entries "." and ".." below both name inode 1, as the root is its own parent; the two links
  // count them.
  root.nlinks = 2;
  root.blocks = 1;
  root.direct[0] = static_cast<uint32_t>(root_content);
  device.poke(ROOT_INODE_ID * BLOCK_SIZE, root.encode());

  const DiskDirEntry self{1, *Str256::from_text(".")};
  const DiskDirEntry parent{1, *Str256::from_text("..")};
  device.poke(root_content * BLOCK_SIZE, self.encode());
  device.poke(root_content * BLOCK_SIZE + DIR_ENTRY_SIZE, parent.encode());
}

SfsVolume create_volume(uint64_t capacity) {
  auto device = std::make_shared<MemDevice>();
  auto fs = SimpleFileSystem::create(device, capacity);
  if (!fs) throw std::runtime_error("create failed");
  // Synchronises before the log is cleared, so that writes left over from formatting don't show up
  // among the test's own calls.
  if (!(*fs)->sync()) throw std::runtime_error("sync after create failed");
  device->clear_calls();
  return {device, *fs};
}

SfsVolume open_formatted(uint64_t blocks) {
  auto device = std::make_shared<MemDevice>();
  write_formatted_image(*device, blocks);
  auto fs = SimpleFileSystem::open(device);
  if (!fs) throw std::runtime_error("open failed");
  device->clear_calls();
  return {device, *fs};
}

std::vector<uint64_t> free_blocks(SimpleFileSystem& fs) {
  const auto map = SfsTestPeer::free_map(fs).read();
  std::vector<uint64_t> set;
  const auto& bits = map->get();
  for (uint64_t b = 0; b < bits.size(); ++b) {
    if (bits.get(b)) set.push_back(b);
  }
  return set;
}

uint64_t free_bit_count(SimpleFileSystem& fs) {
  return SfsTestPeer::free_map(fs).read()->get().count_ones();
}

uint32_t unused_blocks(SimpleFileSystem& fs) {
  return SfsTestPeer::super_block(fs).read()->get().unused_blocks;
}

bool is_free(SimpleFileSystem& fs, uint64_t block) {
  return SfsTestPeer::free_map(fs).read()->get().get(block);
}

DiskInode record_of(INodeImpl& inode) { return SfsTestPeer::disk_inode(inode).read()->get(); }

SuperBlock stored_super_block(const MemDevice& device) {
  const auto bytes = device.bytes(0, SuperBlock::ENCODED_SIZE);
  // The fixed-size span needs exactly this many bytes, which bytes() delivers even when the device
  // is shorter; the rest then decodes as zeros.
  return SuperBlock::decode(std::span<const uint8_t, SuperBlock::ENCODED_SIZE>(bytes.data(),
                                                                               bytes.size()));
}

DiskInode stored_inode(const MemDevice& device, uint64_t id) {
  const auto bytes = device.bytes(id * BLOCK_SIZE, DiskInode::ENCODED_SIZE);
  return DiskInode::decode(std::span<const uint8_t, DiskInode::ENCODED_SIZE>(bytes.data(),
                                                                             bytes.size()));
}

// Reads the block as an array of block ids and returns number `k`, counted from 0.
uint32_t stored_entry(const MemDevice& device, uint64_t block, uint64_t k) {
  const auto bytes = device.bytes(block * BLOCK_SIZE + k * BLOCK_ID_SIZE, BLOCK_ID_SIZE);
  return decode_block_id(std::span<const uint8_t, BLOCK_ID_SIZE>(bytes.data(), bytes.size()));
}

std::string fatal_message_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const ostrel_fs::util::FatalError& e) {
    return e.what();
  }
  return "(no fatal error)";
}

class CapturedLog::Sink final : public ostrel_fs::util::log::Logger {
 public:
  bool enabled(ostrel_fs::util::log::Level, std::string_view) const override { return true; }
  void log(const ostrel_fs::util::log::Record& record) override {
    std::lock_guard lock(mutex);
    // Copies the target into a string of its own, so the entry doesn't depend on the record after
    // the call.
    entries.push_back({record.level, std::string(record.target), record.message});
  }

  mutable std::mutex mutex;
  std::vector<Entry> entries;
};

CapturedLog::CapturedLog() : sink_(std::make_shared<Sink>()) {
  ostrel_fs::util::log::set_logger(sink_);
}

// Leaves no logger installed instead of restoring an earlier one, so the lifetimes of two captures
// must not overlap.
CapturedLog::~CapturedLog() { ostrel_fs::util::log::set_logger(nullptr); }

std::vector<CapturedLog::Entry> CapturedLog::entries() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->entries;
}

std::vector<std::string> CapturedLog::messages(const std::string& target) const {
  std::vector<std::string> out;
  // Works on the copy entries() returns and takes no lock itself; holding the mutex here would
  // block on the lock inside entries().
  for (const auto& entry : entries()) {
    if (entry.target == target) out.push_back(entry.message);
  }
  return out;
}

void CapturedLog::clear() {
  std::lock_guard lock(sink_->mutex);
  sink_->entries.clear();
}

void MountedVolumeTest::mount_new(uint64_t capacity) {
  root.reset();
  volume.reset();
  auto made = create_volume(capacity);
  device = made.device;
  volume = made.fs;
  root = volume->root_inode();
}

// The old volume must be gone before the device is opened, because its release is what writes the
// changes back. A copy of `volume` that the test still holds keeps it alive. If opening fails,
// both members stay null, and the assertion leaves only this function.
void MountedVolumeTest::remount() {
  root.reset();
  volume.reset();
  auto opened = ostrel_fs_sfs::SimpleFileSystem::open(device);
  ASSERT_TRUE(opened.has_value());
  volume = *opened;
  root = volume->root_inode();
}

}  // namespace tamblet_test
