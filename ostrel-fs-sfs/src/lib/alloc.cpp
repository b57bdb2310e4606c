// Block allocation through the free map, and the inode cache.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "ostrel-fs-sfs/src/lib/volume_impl.hpp"
#include "ostrel-fs-sfs/src/image_checks.hpp"
#include "ostrel-fs/src/util/fatal.hpp"
#include "ostrel-fs/src/util/log.hpp"

namespace ostrel_fs_sfs {

namespace {
constexpr std::string_view LOG_TARGET = "ostrel_fs_sfs";
}  // namespace

DiskInode VolumeImpl::new_inode_template(structs::DiskFileType type,
                                              uint64_t device_inode_id) {
  DiskInode record;
  record.file_type = type;
  record.device_inode_id = device_inode_id;
  return record;
}

std::optional<BlockId> VolumeImpl::alloc_block() {
  auto map = free_map.write();
  auto& bits = map->get_mut();
  const auto found = bits.first_set();
  if (!found) return std::nullopt;
  const BlockId block = *found;
  bits.set(block, false);
  {
    auto sb = super_block.write();
    // A damaged map may mark a system block or a block beyond the volume
    // free; handing it out would let a new inode overwrite the super block
    // or the map, so the volume counts as full instead.
    if (sb->get().unused_blocks == 0 ||
        !image_checks::is_data_block(geometry, block)) {
      bits.set(block, true);
      return std::nullopt;
    }
    sb->get_mut().unused_blocks -= 1;
  }
  free_map_ones -= 1;
  ostrel_fs::util::log::trace(LOG_TARGET, "alloc block {:#x}", block);
  return block;
}

void VolumeImpl::free_block(BlockId block_id) {
  auto map = free_map.write();
  if (map->get().get(block_id)) {
    ostrel_fs::util::damaged(
        fmt::format("assertion failed: !free_map[block_id] (block {} is already free)", block_id));
  }
  // Only a damaged image gets here with a system block or one beyond the
  // volume; marking it free would give it to the next new inode.
  if (!image_checks::is_data_block(geometry, block_id)) {
    ostrel_fs::util::damaged(
        fmt::format("cannot free block {}: it is not a data block of the volume", block_id));
  }
  map->get_mut().set(block_id, true);
  free_map_ones += 1;
  super_block.write()->get_mut().unused_blocks += 1;
  ostrel_fs::util::log::trace(LOG_TARGET, "free block {:#x}", block_id);
}

FsResult<void> VolumeImpl::check_blocks_in_use(std::span<const BlockId> blocks) {
  std::vector<BlockId> sorted(blocks.begin(), blocks.end());
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return std::unexpected(FsError::DeviceError);
  }
  const auto map = free_map.read();
  for (const BlockId block : sorted) {
    if (!image_checks::is_data_block(geometry, block) || map->get().get(block)) {
      return std::unexpected(FsError::DeviceError);
    }
  }
  return {};
}

std::shared_ptr<INodeImpl> VolumeImpl::_new_inode(INodeId id, Dirty<DiskInode> cell) {
  auto inode =
      std::make_shared<INodeImpl>(INodeImpl::Key(), id, std::move(cell), shared_from_this());
  inodes.write()->insert_or_assign(id, inode);
  return inode;
}

void VolumeImpl::forget_dead_inode(INodeId id) {
  auto cache = inodes.write();
  const auto entry = cache->find(id);
  if (entry != cache->end() && entry->second.expired()) {
    cache->erase(entry);
    inode_evictions.fetch_add(1);
  }
}

std::optional<format::Fault> VolumeImpl::inode_number_damage(INodeId id) {
  return image_checks::inode_number_damage(geometry, free_map.read()->get(), id);
}

std::optional<format::Fault> VolumeImpl::record_damage(INodeId id,
                                                             const DiskInode& record) {
  const auto map = free_map.read();
  const uint64_t end = geometry.end_block();
  const uint64_t used = end > free_map_ones ? end - free_map_ones : 0;
  return image_checks::record_damage(geometry, map->get(), used, id, record);
}

std::shared_ptr<INodeImpl> VolumeImpl::get_inode(INodeId id) {
  // A number the free map does not describe cannot be looked up in it.
  if (id >= geometry.end_block()) {
    ostrel_fs::util::damaged(inode_number_damage(id).value_or(format::Fault{}).message);
  }
  if (free_map.read()->get().get(id)) {
    ostrel_fs::util::damaged(fmt::format(
        "assertion failed: !self.free_map.read()[id] (inode {} lies in a free block)", id));
  }
  auto loaded = load_inode(id);
  if (!loaded) ostrel_fs::util::damaged(loaded.error().message);
  return std::move(*loaded);
}

namespace {
// The record in block `id`, read without the fatal stop of the block access
// operations: a number taken from a directory entry may name a block in use
// by the free map's account but beyond the end of the image file (a damaged
// map or block count), which is damage to report, not a device failure.
std::expected<DiskInode, format::Fault> read_entry_record(Device& device, INodeId id) {
  std::array<uint8_t, DiskInode::ENCODED_SIZE> bytes;
  uint64_t done = 0;
  while (done < bytes.size()) {
    const auto n = device.read_at(id * structs::BLOCK_SIZE + done, std::span(bytes).subspan(done));
    if (!n) {
      return std::unexpected(format::Fault{fmt::format("inode {}: its record cannot be read", id),
                                           id, id, format::FaultCode::BlockUnreadable, {}});
    }
    if (*n == 0) {
      return std::unexpected(
          format::Fault{fmt::format("inode {}: its record lies beyond the end of the image", id),
                        id, id, format::FaultCode::BlockBeyondDevice, {}});
    }
    done += std::min<uint64_t>(*n, bytes.size() - done);
  }
  return DiskInode::decode(std::span<const uint8_t, DiskInode::ENCODED_SIZE>(bytes));
}
}  // namespace

FsResult<std::shared_ptr<INodeImpl>> VolumeImpl::get_inode_checked(INodeId id) {
  auto loaded = load_inode(id);
  if (!loaded) return std::unexpected(FsError::DeviceError);
  return std::move(*loaded);
}

// An entry whose object is gone belongs to an inode whose end is still running
// (it writes its record back, then drops the entry). Loading the record before
// that would read a stale copy, so such an entry is waited out; and a record
// read while some inode ended (`inode_evictions` moved) is read again. A
// damaged record is never entered in the cache.
std::expected<std::shared_ptr<INodeImpl>, format::Fault> VolumeImpl::load_inode(
    INodeId id) {
  if (auto bad = inode_number_damage(id)) return std::unexpected(std::move(*bad));
  for (;;) {
    bool dying = false;
    uint64_t evictions = 0;
    {
      auto cache = inodes.read();
      evictions = inode_evictions.load();
      if (const auto entry = cache->find(id); entry != cache->end()) {
        if (auto live = entry->second.lock()) return live;
        dying = true;
      }
    }
    if (dying) {
      std::this_thread::yield();
      continue;
    }
    // The root's record is read as the block access operations read, with
    // their fatal stop; every other number comes from an entry.
    std::expected<DiskInode, format::Fault> loaded;
    if (id == structs::ROOT_INODE_ID) {
      loaded = ostrel_fs::dev::load_block_record<DiskInode>(*device, id);
    } else {
      loaded = read_entry_record(*device, id);
    }
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    const DiskInode& record = *loaded;
    if (auto bad = record_damage(id, record)) return std::unexpected(std::move(*bad));
    auto cache = inodes.write();
    if (const auto entry = cache->find(id); entry != cache->end()) {
      // Someone else loaded it meanwhile; the record just read is clean and
      // simply dropped.
      if (auto live = entry->second.lock()) return live;
      continue;
    }
    if (inode_evictions.load() != evictions) continue;
    auto inode = std::make_shared<INodeImpl>(
        INodeImpl::Key(), id, Dirty<DiskInode>::clean_of(record), shared_from_this());
    cache->emplace(id, inode);
    return inode;
  }
}

std::shared_ptr<ostrel_fs::vfs::INode> VolumeImpl::root_inode() {
  return get_inode(structs::ROOT_INODE_ID);
}

FsResult<std::shared_ptr<INodeImpl>> VolumeImpl::new_inode_of(structs::DiskFileType type,
                                                                    uint64_t device_inode_id) {
  const auto block = alloc_block();
  if (!block) return std::unexpected(FsError::NoDeviceSpace);
  return _new_inode(*block,
                    Dirty<DiskInode>::dirty_of(new_inode_template(type, device_inode_id)));
}

FsResult<std::shared_ptr<INodeImpl>> VolumeImpl::new_inode_file() {
  return new_inode_of(structs::DiskFileType::File, structs::NO_DEVICE);
}

FsResult<std::shared_ptr<INodeImpl>> VolumeImpl::new_inode_symlink() {
  return new_inode_of(structs::DiskFileType::SymLink, structs::NO_DEVICE);
}

FsResult<std::shared_ptr<INodeImpl>> VolumeImpl::new_inode_chardevice(uint64_t device_id) {
  return new_inode_of(structs::DiskFileType::CharDevice, device_id);
}

}  // namespace ostrel_fs_sfs
