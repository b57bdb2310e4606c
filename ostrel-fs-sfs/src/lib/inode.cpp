// The inode object: construction, write-back of its record, and its end.

#include <fmt/format.h>

#include "ostrel-fs-sfs/src/lib/volume_impl.hpp"
#include "ostrel-fs/src/util/fatal.hpp"

namespace ostrel_fs_sfs {

INodeImpl::INodeImpl(Key, INodeId id, Dirty<DiskInode> cell, std::shared_ptr<VolumeImpl> fs)
    : id(id),
      device_inode_id(cell.get().device_inode_id),
      disk_inode(std::move(cell)),
      fs_(std::move(fs)),
      loaded_unlinked_(!disk_inode.read()->is_dirty() && disk_inode.read()->get().nlinks == 0) {}

// The cache entry goes once the record is on the device, so that a later
// load reads what this object held. An inode that gives its own block back
// drops the entry before the block is free: from then on a new inode may
// take the number, and the entry it enters is not this one's to drop.
INodeImpl::~INodeImpl() {
  bool entry_dropped = false;
  ostrel_fs::util::guard_destructor([&] {
    write_back();
    if (disk_inode.read()->get().nlinks == 0 && !loaded_unlinked_) reclaim(entry_dropped);
  });
  if (!entry_dropped) fs_->forget_dead_inode(id);
}

void INodeImpl::write_back() {
  auto record = disk_inode.write();
  if (!record->is_dirty()) return;
  ostrel_fs::dev::write_block_bytes(fs_->device_ref(), id, 0, record->get().encode());
  record->mark_clean();
}

// An inode that no entry names any more gives back its content blocks and its
// own block. The record on the device keeps what the write-back just stored
// (nlinks 0, the old block numbers); the truncated record is discarded. A
// block map that names blocks that are not the inode's own (a damaged image)
// gives nothing back: its blocks, and the inode's, stay allocated.
void INodeImpl::reclaim(bool& entry_dropped) {
  const auto truncated = _resize(0);
  disk_inode.write()->mark_clean();
  fs_->forget_dead_inode(id);
  entry_dropped = true;
  if (!truncated) return;
  fs_->free_block(id);
}

FsResult<void> INodeImpl::sync_all() {
  write_back();
  return {};
}

FsResult<void> INodeImpl::sync_data() { return sync_all(); }

std::shared_ptr<ostrel_fs::vfs::FileSystem> INodeImpl::fs() { return fs_; }

ostrel_fs::vfs::AnyRef INodeImpl::as_any_ref() { return ostrel_fs::vfs::AnyRef(this); }

}  // namespace ostrel_fs_sfs
