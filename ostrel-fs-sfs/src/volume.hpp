#pragma once
// An SFS volume on a block device, used through the generic file-system
// interfaces of ostrel-fs/src/vfs.hpp: `create` formats a device, `open`
// mounts one, and everything else goes through `vfs::FileSystem` and the
// `vfs::INode`s its root leads to. The volume's state (super block, free map,
// inode cache, locks) is private to the library.
//
// A volume is only used through the shared reference `create` or `open`
// returns. Every inode holds a shared reference to its volume, so the volume
// ends after its last inode; it then writes itself back.
//
// The library trusts the records it wrote itself: a device that fails under
// it, or a record it cannot use where it needs one (the root, a block map it
// follows), stops the program with the fatal error of ostrel-fs/src/util/fatal.hpp.
// For images that may be damaged or hostile, read them with the reader
// (image_reader.hpp) or check them first with the checker (check.hpp).

#include <cstdint>
#include <memory>

#include "ostrel-fs/src/dev.hpp"
#include "ostrel-fs/src/vfs.hpp"

namespace ostrel_fs_sfs {

// The generic layer's names the SFS library speaks in.
using ostrel_fs::dev::Device;
using ostrel_fs::vfs::BlockId;
using ostrel_fs::vfs::FsError;
using ostrel_fs::vfs::FsResult;
using ostrel_fs::vfs::INodeId;

class VolumeImpl;

class SimpleFileSystem : public ostrel_fs::vfs::FileSystem {
 public:
  // Mounts the volume on `device`: reads the super block and the whole free
  // map, nothing else. Errors: WrongFs (no SFS magic number, or a super block
  // whose sizes do not fit together). A device too short for the super block
  // or the free map is the fatal error "cannot read block B offset 0 from
  // device".
  [[nodiscard]] static FsResult<std::shared_ptr<SimpleFileSystem>> open(
      std::shared_ptr<Device> device);
  // Formats a new volume of `capacity` bytes (rounded up to whole blocks) on
  // `device` with an empty root directory. The root's entries and record are
  // written at once; the super block and the free map at the first `sync` or
  // when the volume ends. Errors: InvalidParam (more than 4294967295 blocks).
  // Fewer than 16 blocks is the fatal error "space too small"; a failing
  // device write is fatal.
  [[nodiscard]] static FsResult<std::shared_ptr<SimpleFileSystem>> create(
      std::shared_ptr<Device> device, uint64_t capacity);

  // Writes every changed record back and flushes the device. Errors:
  // DeviceError when the super block, the free map or the flush fails; a
  // failing inode write is fatal.
  [[nodiscard]] FsResult<void> sync() override = 0;
  // The root directory (inode 1). A damaged root is a fatal error.
  [[nodiscard]] std::shared_ptr<ostrel_fs::vfs::INode> root_inode() override = 0;
  // Every count is in blocks; since every inode takes one block, inode counts
  // equal block counts.
  [[nodiscard]] ostrel_fs::vfs::FsInfo info() override = 0;

  // Syncs; a failure is the fatal error "Failed to sync when dropping the
  // SimpleFileSystem: <kind>".
  ~SimpleFileSystem() override = default;

 private:
  // The library's own volume is the only kind there is.
  friend class VolumeImpl;
  SimpleFileSystem() = default;
};

}  // namespace ostrel_fs_sfs
