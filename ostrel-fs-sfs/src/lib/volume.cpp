// Mounting a volume, writing it back, and its end of life.

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "ostrel-fs-sfs/src/lib.hpp"
#include "ostrel-fs-sfs/src/image_checks.hpp"
#include "ostrel-fs/src/util/fatal.hpp"

namespace ostrel_fs_sfs {

using structs::BLOCK_SIZE;
using structs::FREE_MAP_START;

SimpleFileSystem::SimpleFileSystem(Key, Dirty<SuperBlock> super_block, Dirty<BitVec> free_map,
                                   std::shared_ptr<Device> device)
    : super_block(std::move(super_block)),
      free_map(std::move(free_map)),
      free_map_ones(this->free_map.read()->get().count_ones()),
      geometry(image_checks::Geometry::of(this->super_block.read()->get())),
      device(std::move(device)) {}

std::shared_ptr<SimpleFileSystem> SimpleFileSystem::wrap(std::unique_ptr<SimpleFileSystem> volume) {
  return std::shared_ptr<SimpleFileSystem>(std::move(volume));
}

FsResult<std::shared_ptr<SimpleFileSystem>> SimpleFileSystem::open(
    std::shared_ptr<Device> device) {
  const auto sb = ostrel_fs::dev::load_block_record<SuperBlock>(*device, 0);
  if (sb.magic != structs::SFS_MAGIC) return std::unexpected(FsError::WrongFs);
  // The map's size comes from the super block: one that does not fit the
  // volume it describes is refused before anything is allocated for it.
  if (image_checks::super_block_damage(sb)) return std::unexpected(FsError::WrongFs);
  // The map grows block by block as it is read, so a damaged block count on a
  // short device ends with the read error instead of a huge allocation.
  std::vector<uint8_t> bytes;
  for (uint64_t i = 0; i < sb.freemap_blocks; ++i) {
    bytes.resize((i + 1) * BLOCK_SIZE);
    ostrel_fs::dev::read_block_bytes(*device, FREE_MAP_START + i, 0,
                                     std::span(bytes).subspan(i * BLOCK_SIZE, BLOCK_SIZE));
  }
  return wrap(std::make_unique<SimpleFileSystem>(
      Key(), Dirty<SuperBlock>::clean_of(sb),
      Dirty<BitVec>::clean_of(BitVec::from_bytes(std::move(bytes))), std::move(device)));
}

namespace {
// Writes `bytes` at `offset`; a failure or a short count is DeviceError.
FsResult<void> write_whole(Device& device, uint64_t offset, std::span<const uint8_t> bytes) {
  const auto written = device.write_at(offset, bytes);
  if (!written || *written != bytes.size()) return std::unexpected(FsError::DeviceError);
  return {};
}
}  // namespace

FsResult<void> SimpleFileSystem::write_back_super_block_and_free_map() {
  auto map = free_map.write();
  auto sb = super_block.write();
  if (sb->is_dirty()) {
    if (auto written = write_whole(*device, 0, sb->get().encode()); !written) return written;
    sb->mark_clean();
  }
  if (map->is_dirty()) {
    const auto bytes = map->get().bytes();
    for (uint64_t i = 0; i < sb->get().freemap_blocks && i * BLOCK_SIZE < bytes.size(); ++i) {
      const auto block = bytes.subspan(i * BLOCK_SIZE, std::min(BLOCK_SIZE, bytes.size() - i * BLOCK_SIZE));
      if (auto written = write_whole(*device, (FREE_MAP_START + i) * BLOCK_SIZE, block); !written) {
        return written;
      }
    }
    map->mark_clean();
  }
  return {};
}

// Writes back every live cached inode in ascending number order. The inodes
// are collected under `inodes` and written after it is released: a temporary
// reference taken here may be the last one, and an inode's end takes `inodes`
// to drop its own cache entry. Dying inodes drop their entries themselves, so
// there are no dead entries to clear here.
void SimpleFileSystem::write_back_cached_inodes() {
  std::vector<std::shared_ptr<INodeImpl>> live;
  {
    auto cache = inodes.read();
    live.reserve(cache->size());
    for (const auto& [id, weak] : *cache) {
      if (auto inode = weak.lock()) live.push_back(std::move(inode));
    }
  }
  for (auto& inode : live) {
    inode->sync_all().ignore_error("an inode's write-back stops with a fatal error, never a result");
    inode.reset();
  }
}

FsResult<void> SimpleFileSystem::sync() {
  if (auto written = write_back_super_block_and_free_map(); !written) return written;
  write_back_cached_inodes();
  if (!device->sync()) return std::unexpected(FsError::DeviceError);
  return {};
}

ostrel_fs::vfs::FsInfo SimpleFileSystem::info() {
  const auto sb = super_block.read();
  const auto& s = sb->get();
  return ostrel_fs::vfs::FsInfo{
      .block_size = BLOCK_SIZE,
      .fragment_size = BLOCK_SIZE,
      .total_blocks = s.blocks,
      .free_blocks = s.unused_blocks,
      .available_blocks = s.unused_blocks,
      .total_inodes = s.blocks,
      .free_inodes = s.unused_blocks,
      .max_name_length = structs::Str256::MAX_LEN,
  };
}

SimpleFileSystem::~SimpleFileSystem() {
  ostrel_fs::util::guard_destructor([this] {
    if (auto synced = sync(); !synced) {
      ostrel_fs::util::fatal(
          fmt::format("Failed to sync when dropping the SimpleFileSystem: {}", synced.error()));
    }
  });
}

}  // namespace ostrel_fs_sfs
