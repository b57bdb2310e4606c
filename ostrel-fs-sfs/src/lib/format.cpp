// Formatting a new volume, and making new directories.

#include <fmt/format.h>

#include "ostrel-fs-sfs/src/format/geometry.hpp"
#include "ostrel-fs-sfs/src/lib/volume_impl.hpp"
#include "ostrel-fs-sfs/src/lib/dir_entries.hpp"
#include "ostrel-fs/src/util/fatal.hpp"

namespace ostrel_fs_sfs {

using structs::BLOCK_SIZE;
using structs::DIR_ENTRY_SIZE;

namespace {
Dirty<DiskInode> root_template() {
  return Dirty<DiskInode>::dirty_of(
      VolumeImpl::new_inode_template(structs::DiskFileType::Dir, structs::NO_DEVICE));
}

}  // namespace

FsResult<void> VolumeImpl::write_first_entries(INodeImpl& dir, INodeId parent) {
  if (auto sized = dir._resize(2 * DIR_ENTRY_SIZE); !sized) return sized;
  if (auto self = dir._write_at(0, dir_entries::make_entry(dir.id, ".").encode()); !self) {
    return std::unexpected(self.error());
  }
  if (auto up = dir._write_at(DIR_ENTRY_SIZE, dir_entries::make_entry(parent, "..").encode()); !up) {
    return std::unexpected(up.error());
  }
  return {};
}

namespace {
SuperBlock new_super_block(uint64_t blocks, uint64_t freemap_blocks) {
  SuperBlock sb;
  sb.magic = structs::SFS_MAGIC;
  sb.blocks = static_cast<uint32_t>(blocks);
  sb.unused_blocks = static_cast<uint32_t>(blocks - format::system_blocks(blocks));
  sb.info = *structs::Str32::from_text("simple file system");
  sb.freemap_blocks = static_cast<uint32_t>(freemap_blocks);
  return sb;
}

// Every block after the system blocks (super block, root inode, free map) is
// free; bits from `blocks` on describe nothing and stay clear.
BitVec new_free_map(uint64_t blocks, uint64_t freemap_blocks) {
  auto bits = BitVec::zeros(freemap_blocks * structs::BITS_PER_BLOCK);
  for (uint64_t b = freemap_blocks + structs::FREE_MAP_START; b < blocks; ++b) bits.set(b, true);
  return bits;
}
}  // namespace

FsResult<std::shared_ptr<VolumeImpl>> VolumeImpl::create(
    std::shared_ptr<Device> device, uint64_t capacity) {
  const uint64_t blocks = format::blocks_for_size(capacity);
  if (blocks < structs::MIN_BLOCKS) ostrel_fs::util::fatal("space too small");
  // The block count is stored in 32 bits.
  if (blocks > structs::MAX_BLOCKS) return std::unexpected(FsError::InvalidParam);
  const uint64_t freemap_blocks = format::freemap_blocks_for(blocks);

  auto volume = wrap(std::make_unique<VolumeImpl>(
      Key(), Dirty<SuperBlock>::dirty_of(new_super_block(blocks, freemap_blocks)),
      Dirty<BitVec>::dirty_of(new_free_map(blocks, freemap_blocks)), std::move(device)));
  volume->formatted_here = true;

  auto root = volume->_new_inode(structs::ROOT_INODE_ID, root_template());
  // The root gets its two links before its content: a root released by a
  // failed layout must not be reclaimed, which would mark block 1 free.
  dir_entries::add_link(*root);
  dir_entries::add_link(*root);
  if (auto laid_out = write_first_entries(*root, structs::ROOT_INODE_ID); !laid_out) {
    return std::unexpected(laid_out.error());
  }
  root->sync_all().ignore_error("an inode's write-back stops with a fatal error, never a result");
  return volume;
}

FsResult<std::shared_ptr<INodeImpl>> VolumeImpl::new_inode_dir(INodeId parent) {
  auto made = new_inode_of(structs::DiskFileType::Dir, structs::NO_DEVICE);
  if (!made) return made;
  auto dir = std::move(*made);
  if (auto laid_out = write_first_entries(*dir, parent); !laid_out) {
    return std::unexpected(laid_out.error());
  }
  return dir;
}

}  // namespace ostrel_fs_sfs
