/*
 * Forwards calls to members of the volume and inode implementations and returns their results and
 * errors unchanged. The volume functions take the public SimpleFileSystem and go through
 * `VolumeImpl::of`, while the inode functions need an INodeImpl, which a test gets from
 * `get_inode`, `load_inode` or one of the creating functions. No argument is checked and no lock
 * is taken on the way, so a test must itself meet whatever the called function expects.
 */
#pragma once
// The one way tests reach the inside of an SFS volume and its inodes: the
// private state and internal operations of `VolumeImpl` and `INodeImpl`,
// under their own names. Nothing but tests (and the benchmarks) uses it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "ostrel-fs-sfs/src/lib/volume_impl.hpp"

namespace ostrel_fs_sfs {

// Private access works because the implementation classes name this class as a friend, so renaming
// it or moving it to another namespace breaks the build.
class SfsTestPeer {
 public:
  // --- the volume (any SimpleFileSystem, which is always a VolumeImpl) ---
  static auto& super_block(SimpleFileSystem& fs) { return VolumeImpl::of(fs).super_block; }
  // `auto&` returns the volume's own member, not a copy: a change made through it is a change to
  // the volume, and the reference is good no longer than the volume is.
  static auto& free_map(SimpleFileSystem& fs) { return VolumeImpl::of(fs).free_map; }
  static auto& inodes(SimpleFileSystem& fs) { return VolumeImpl::of(fs).inodes; }
  static auto& device_registry(SimpleFileSystem& fs) { return VolumeImpl::of(fs).device_registry; }
  static Device& device_ref(SimpleFileSystem& fs) { return VolumeImpl::of(fs).device_ref(); }

  // Failure shows as an empty optional with no error value, so test the result before
  // dereferencing it.
  static std::optional<BlockId> alloc_block(SimpleFileSystem& fs) { return VolumeImpl::of(fs).alloc_block(); }
  static void free_block(SimpleFileSystem& fs, BlockId block) { VolumeImpl::of(fs).free_block(block); }
  // `cell` is taken by value and moved on; a caller that is done with its cell passes it with
  // std::move.
  static std::shared_ptr<INodeImpl> _new_inode(SimpleFileSystem& fs, INodeId id,
                                               Dirty<DiskInode> cell) {
    return VolumeImpl::of(fs)._new_inode(id, std::move(cell));
  }
  static std::shared_ptr<INodeImpl> get_inode(SimpleFileSystem& fs, INodeId id) {
    return VolumeImpl::of(fs).get_inode(id);
  }
  // The error side is a format::Fault, unlike the FsResult of the creating functions below;
  // `get_inode` has no error side at all.
  static std::expected<std::shared_ptr<INodeImpl>, format::Fault> load_inode(SimpleFileSystem& fs,
                                                                             INodeId id) {
    return VolumeImpl::of(fs).load_inode(id);
  }
  static FsResult<std::shared_ptr<INodeImpl>> new_inode_file(SimpleFileSystem& fs) {
    return VolumeImpl::of(fs).new_inode_file();
  }
  static FsResult<std::shared_ptr<INodeImpl>> new_inode_symlink(SimpleFileSystem& fs) {
    return VolumeImpl::of(fs).new_inode_symlink();
  }
  static FsResult<std::shared_ptr<INodeImpl>> new_inode_chardevice(SimpleFileSystem& fs,
                                                                   uint64_t device_id) {
    return VolumeImpl::of(fs).new_inode_chardevice(device_id);
  }
  static FsResult<std::shared_ptr<INodeImpl>> new_inode_dir(SimpleFileSystem& fs, INodeId parent) {
    return VolumeImpl::of(fs).new_inode_dir(parent);
  }

  // --- INodeImpl ---
  static auto& disk_inode(INodeImpl& inode) { return inode.disk_inode; }
  // This is the mutex itself, not a guard, so locking and releasing it is up to the test.
  static auto& dir_mutex(INodeImpl& inode) { return inode.dir_mutex; }

  static FsResult<BlockId> get_disk_block_id(INodeImpl& inode, uint64_t file_block_id) {
    return inode.get_disk_block_id(file_block_id);
  }
  static FsResult<void> set_disk_block_id(INodeImpl& inode, uint64_t file_block_id,
                                          BlockId disk_block_id) {
    return inode.set_disk_block_id(file_block_id, disk_block_id);
  }
  // Calls the internal function directly, so anything a public operation does around it does not
  // happen here.
  static FsResult<void> _resize(INodeImpl& inode, uint64_t len) { return inode._resize(len); }
  static FsResult<void> _clean_at(INodeImpl& inode, uint64_t begin, uint64_t end) {
    return inode._clean_at(begin, end);
  }
  static FsResult<uint64_t> _read_at(INodeImpl& inode, uint64_t offset, std::span<uint8_t> buf) {
    return inode._read_at(offset, buf);
  }
  static FsResult<uint64_t> _write_at(INodeImpl& inode, uint64_t offset,
                                      std::span<const uint8_t> data) {
    return inode._write_at(offset, data);
  }
  static void nlinks_dec(INodeImpl& inode) { inode.nlinks_dec(); }
  // `entry_at` is a static member of INodeImpl, hence the directory goes in as an argument.
  static FsResult<structs::DiskDirEntry> entry_at(INodeImpl& dir, uint64_t index) {
    return INodeImpl::entry_at(dir, index);
  }
  static FsResult<void> append_direntry(INodeImpl& inode, const structs::DiskDirEntry& entry) {
    return inode.append_direntry(entry);
  }
  static std::optional<std::pair<INodeId, uint64_t>> get_file_inode_and_entry_id(
      INodeImpl& inode, std::string_view name) {
    return inode.get_file_inode_and_entry_id(name);
  }
};

}  // namespace ostrel_fs_sfs
