// Mounting a volume, writing it back, and its end of life.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "ostrel-fs-sfs/src/lib/volume_impl.hpp"
#include "ostrel-fs-sfs/src/format/block_map_walk.hpp"
#include "ostrel-fs-sfs/src/image_checks.hpp"
#include "ostrel-fs/src/util/fatal.hpp"

namespace ostrel_fs_sfs {

using structs::BLOCK_SIZE;
using structs::FREE_MAP_START;

VolumeImpl::VolumeImpl(Key, Dirty<SuperBlock> super_block, Dirty<BitVec> free_map,
                       std::shared_ptr<Device> device)
    : super_block(std::move(super_block)),
      free_map(std::move(free_map)),
      free_map_ones(this->free_map.read()->get().count_ones()),
      geometry(image_checks::Geometry::of(this->super_block.read()->get())),
      device(std::move(device)) {}

std::shared_ptr<VolumeImpl> VolumeImpl::wrap(std::unique_ptr<VolumeImpl> volume) {
  return std::shared_ptr<VolumeImpl>(std::move(volume));
}

FsResult<std::shared_ptr<SimpleFileSystem>> SimpleFileSystem::open(std::shared_ptr<Device> device) {
  return VolumeImpl::open(std::move(device));
}

FsResult<std::shared_ptr<SimpleFileSystem>> SimpleFileSystem::create(std::shared_ptr<Device> device,
                                                                     uint64_t capacity) {
  return VolumeImpl::create(std::move(device), capacity);
}

FsResult<std::shared_ptr<VolumeImpl>> VolumeImpl::open(std::shared_ptr<Device> device) {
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
  return wrap(std::make_unique<VolumeImpl>(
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

// Every block a map names, its index blocks' entries read through the device.
class MapBlocks final : public format::MapVisitor {
 public:
  MapBlocks(Device& device, std::vector<BlockId>& out) : device_(device), out_(out) {}
  format::MapStep visit(const format::MapBlock& block) override {
    if (block.block == 0) return format::MapStep::Skip;
    out_.push_back(block.block);
    return format::MapStep::Go;
  }
  format::MapStep read_entries(const format::MapBlock& of, std::span<uint32_t> out) override {
    std::vector<uint8_t> bytes(out.size() * structs::BLOCK_ID_SIZE);
    const auto read = device_.read_at(of.block * BLOCK_SIZE, bytes);
    if (!read || *read != bytes.size()) return format::MapStep::Skip;
    for (size_t i = 0; i < out.size(); ++i) {
      out[i] = structs::decode_block_id(
          std::span<const uint8_t, structs::BLOCK_ID_SIZE>(bytes.data() + i * structs::BLOCK_ID_SIZE,
                                                           structs::BLOCK_ID_SIZE));
    }
    return format::MapStep::Go;
  }

 private:
  Device& device_;
  std::vector<BlockId>& out_;
};
}  // namespace

std::vector<BlockId> VolumeImpl::unlinked_blocks() {
  std::vector<std::shared_ptr<INodeImpl>> live;
  {
    auto cache = inodes.read();
    for (const auto& [id, weak] : *cache) {
      if (auto inode = weak.lock()) live.push_back(std::move(inode));
    }
  }
  std::vector<BlockId> blocks;
  MapBlocks collect(*device, blocks);
  for (const auto& inode : live) {
    const auto record = inode->disk_inode.read();
    if (record->get().nlinks != 0 || inode->loaded_unlinked_) continue;
    blocks.push_back(inode->id);
    format::walk_block_map(record->get(), collect);
  }
  return blocks;
}

FsResult<void> VolumeImpl::write_back_super_block_and_free_map(
    std::span<const BlockId> unlinked) {
  auto map = free_map.write();
  auto sb = super_block.write();
  // What is written shows the unlinked inodes' blocks as free already.
  std::optional<BitVec> masked;
  SuperBlock record = sb->get();
  if (!unlinked.empty()) {
    masked = map->get();
    for (const BlockId block : unlinked) {
      if (block < masked->size() && !masked->get(block)) {
        masked->set(block, true);
        record.unused_blocks += 1;
      }
    }
  }
  if (sb->is_dirty() || masked) {
    if (auto stored = write_whole(*device, 0, record.encode()); !stored) return stored;
    sb->mark_clean();
  }
  if (map->is_dirty() || masked) {
    const auto bytes = masked ? masked->bytes() : map->get().bytes();
    for (uint64_t i = 0; i < sb->get().freemap_blocks && i * BLOCK_SIZE < bytes.size(); ++i) {
      const auto block = bytes.subspan(i * BLOCK_SIZE, std::min(BLOCK_SIZE, bytes.size() - i * BLOCK_SIZE));
      if (auto stored = write_whole(*device, (FREE_MAP_START + i) * BLOCK_SIZE, block); !stored) {
        return stored;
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
void VolumeImpl::write_back_cached_inodes() {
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

FsResult<void> VolumeImpl::sync() {
  // Collected first: `inodes` and the records come before `free_map` in the
  // lock order.
  const auto unlinked = unlinked_blocks();
  if (auto done = write_back_super_block_and_free_map(unlinked); !done) return done;
  write_back_cached_inodes();
  if (!device->sync()) return std::unexpected(FsError::DeviceError);
  return {};
}

ostrel_fs::vfs::FsInfo VolumeImpl::info() {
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

VolumeImpl::~VolumeImpl() {
  ostrel_fs::util::guard_destructor([this] {
    if (auto synced = sync(); !synced) {
      ostrel_fs::util::fatal(
          fmt::format("Failed to sync when dropping the SimpleFileSystem: {}", synced.error()));
    }
  });
}

}  // namespace ostrel_fs_sfs
