#pragma once
// Small SFS volumes on in-memory devices, and helpers that look at what a
// volume holds in memory and what reached its device.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel-fs-sfs/src/lib/volume_impl.hpp"
#include "ostrel-fs-sfs/src/format/records.hpp"
#include "ostrel-fs/src/util/log.hpp"
#include "support/mem_device.hpp"

namespace tamblet_test {

inline constexpr uint64_t MIB = uint64_t{1} << 20;
// The capacity the tool formats.
inline constexpr uint64_t TOOL_CAPACITY = 512 * MIB;

// Writes the records of a freshly formatted volume of `blocks` blocks straight
// onto `device`, without the library's formatting code: super block, free map,
// root inode and the root directory's "." and ".." entries. The device only
// grows to the last byte written, so a large volume costs little memory.
void write_formatted_image(MemDevice& device, uint64_t blocks);

struct SfsVolume {
  std::shared_ptr<MemDevice> device;
  std::shared_ptr<ostrel_fs_sfs::SimpleFileSystem> fs;
};

// A volume of `capacity` bytes formatted by `SimpleFileSystem::create`, then
// synchronised; the device's call log is cleared afterwards.
SfsVolume create_volume(uint64_t capacity);
// A volume mounted with `SimpleFileSystem::open` on an image of `blocks`
// blocks written by `write_formatted_image`; the call log is cleared.
SfsVolume open_formatted(uint64_t blocks);

// A test that starts with no fatal error pending and fails when one is left
// pending at its end (a fatal error swallowed on the way, or a cell dropped
// dirty). Fixtures that override SetUp or TearDown call these too.
class FatalFreeTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// A test fixture holding a volume formatted on an in-memory device, its root
// directory, and a way to end the volume and mount the device again.
class MountedVolumeTest : public testing::Test {
 protected:
  // Formats a new volume of `capacity` bytes (see `create_volume`).
  void mount_new(uint64_t capacity);
  // Drops the root and the volume (which writes everything back) and opens
  // the device again.
  void remount();
  uint64_t free_blocks() { return volume->info().free_blocks; }

  std::shared_ptr<MemDevice> device;
  std::shared_ptr<ostrel_fs_sfs::SimpleFileSystem> volume;
  std::shared_ptr<ostrel_fs::vfs::INode> root;
};

// The volume's in-memory free map and super block.
std::vector<uint64_t> free_blocks(ostrel_fs_sfs::SimpleFileSystem& fs);
uint64_t free_bit_count(ostrel_fs_sfs::SimpleFileSystem& fs);
uint32_t unused_blocks(ostrel_fs_sfs::SimpleFileSystem& fs);
bool is_free(ostrel_fs_sfs::SimpleFileSystem& fs, uint64_t block);
// A copy of an inode's in-memory record.
ostrel_fs_sfs::structs::DiskInode record_of(ostrel_fs_sfs::INodeImpl& inode);

// Records as stored on the device.
ostrel_fs_sfs::structs::SuperBlock stored_super_block(const MemDevice& device);
ostrel_fs_sfs::structs::DiskInode stored_inode(const MemDevice& device, uint64_t id);
uint32_t stored_entry(const MemDevice& device, uint64_t block, uint64_t k);

// Runs `work` and returns the message of the fatal error it stops with, or
// "(no fatal error)" when it returns normally.
std::string fatal_message_of(const std::function<void()>& work);

// Keeps every log record while it exists; installed on construction and
// removed on destruction.
class CapturedLog {
 public:
  struct Entry {
    ostrel_fs::util::log::Level level;
    std::string target;
    std::string message;
  };

  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<Entry> entries() const;
  // The messages of the records with `target`, in arrival order.
  std::vector<std::string> messages(const std::string& target) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace tamblet_test
