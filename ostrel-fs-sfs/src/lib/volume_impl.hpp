#pragma once
// The inside of the SFS volume: `VolumeImpl`, the one kind of
// `SimpleFileSystem` (volume.hpp), and its in-memory inode `INodeImpl`. Only
// the library (and its tests) include this header; it is not installed.
//
// Ownership: a volume is only used through the shared reference that `create`
// or `open` returns. Every inode holds a shared reference to its volume; the
// volume holds only weak references to its inodes (the `inodes` cache), so it
// ends after its last inode. At most one `INodeImpl` exists per inode number.
//
// Locks, outermost first:
//   1. `dir_move_mutex` of the volume (moves between two directories),
//   2. an SFS directory's `dir_mutex`: held exclusively across each changing
//      directory operation (create2, link, unlink, move_) and shared across
//      a lookup that turns an entry into an inode (find,
//      get_entry_with_metadata), so an entry found is never freed before its
//      inode is held, and across each read of entries by index (get_entry,
//      get_entries), so no entry is read half rewritten. It is not
//      recursive: code that holds it reads entries without these operations.
//      Two directories are taken together with std::lock; a
//      thread holding one blocks on another only for a child directory whose
//      link count it lowers,
//   3. an SFS directory's `dir_index_mutex` (its name index, see
//      lib/dir_index.hpp): held across each lookup, build or update of the
//      index, which may read the directory's entries meanwhile,
//   4. a file's or symbolic link's `content_mutex`: held shared across
//      `read_at` and exclusively across `write_at`, `write_from` and `resize`,
//      so content operations on one inode run as if one after another. It is
//      never taken by directory code (directories are serialised by their
//      `dir_mutex`), and nothing that holds it takes a `dir_mutex`,
//   5. `inodes`, 6. an inode's `disk_inode`, 7. `free_map`, 8. `super_block`,
//   9. the device's own mutex.
// `device_registry` is taken after an inode's lock and holds no other lock.
// A thread holding an inode's read lock may take it again for reading.
//
// Write-back: the super block, the free map and every inode record sit in
// `Dirty` cells and reach the device only at `sync`, at an inode's `sync_all`
// and at the end of an inode or of the volume. Content bytes, directory
// entries and indirect-block entries are written at once.
// A `sync` writes the blocks of an inode that no entry names any more but
// that is still held (a file unlinked while open) as free, so that a device
// kept as the sync left it (a crash right after) holds no blocks that nothing
// names; in memory they stay in use until the inode ends.

#include <functional>
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel-fs-sfs/src/image_checks.hpp"
#include "ostrel-fs-sfs/src/lib/dir_index.hpp"
#include "ostrel-fs-sfs/src/format/records.hpp"
#include "ostrel-fs-sfs/src/volume.hpp"
#include "ostrel-fs/src/dev.hpp"
#include "ostrel-fs/src/dirty.hpp"
#include "ostrel-fs/src/util/bitvec.hpp"
#include "ostrel-fs/src/util/rwlock.hpp"
#include "ostrel-fs/src/util/shared_mutex.hpp"
#include "ostrel-fs/src/vfs.hpp"

namespace ostrel_fs_sfs {

using ostrel_fs::dirty::Dirty;
using ostrel_fs::util::BitVec;
using ostrel_fs::util::RwLock;
using structs::DiskInode;
using structs::SuperBlock;

class INodeImpl;
// Tests reach the inside of both classes only through this one class
// (tests/support/sfs_peer.hpp); the library never defines it.
class SfsTestPeer;

// Helpers on inode records shared by the directory and formatting code
// (defined in lib/dir_entries.hpp).
namespace dir_entries {
inline std::optional<structs::DiskDirEntry> read_entry(INodeImpl& dir, uint64_t index);
inline bool is_dir(INodeImpl& inode);
inline uint16_t links_of(INodeImpl& inode);
inline void add_link(INodeImpl& inode);
inline bool holds_entries(INodeImpl& dir);
}  // namespace dir_entries

class VolumeImpl final : public SimpleFileSystem,
                         public std::enable_shared_from_this<VolumeImpl> {
  // Only the class itself can make one, so only `create` and `open` construct
  // a volume (and it is always held by a shared reference).
  class Key {
    friend class VolumeImpl;
    Key() = default;
  };

 public:
  // `SimpleFileSystem::open` and `create` (volume.hpp), for the library's
  // own code and its tests, which need the volume's inside.
  [[nodiscard]] static FsResult<std::shared_ptr<VolumeImpl>> open(std::shared_ptr<Device> device);
  [[nodiscard]] static FsResult<std::shared_ptr<VolumeImpl>> create(std::shared_ptr<Device> device,
                                                                    uint64_t capacity);
  // The volume behind the public face (there is no other kind).
  [[nodiscard]] static VolumeImpl& of(SimpleFileSystem& volume) noexcept {
    return static_cast<VolumeImpl&>(volume);
  }

  // Writes the super block and the free map (whole) back when they changed
  // (and always while an unlinked inode is still held, with its blocks shown
  // free: see "Write-back" above), then every cached inode whose record
  // changed, in ascending number order, then flushes the device. Errors: DeviceError when the super block, the
  // free map or the flush fails (the inodes are then not written); a failing
  // inode write is fatal. Takes `free_map` and `super_block` exclusively,
  // then `inodes` (shared) and each inode's record lock in turn.
  [[nodiscard]] FsResult<void> sync() override;
  // The root directory (inode 1), loaded when no one holds it. A root block
  // marked free or a damaged root record is a fatal error (damage, see
  // `util::damaged`).
  [[nodiscard]] std::shared_ptr<ostrel_fs::vfs::INode> root_inode() override;
  // From the super block (shared): every count is in blocks, and since every
  // inode takes one block, inode counts equal block counts.
  [[nodiscard]] ostrel_fs::vfs::FsInfo info() override;

  // Syncs; a failure is the fatal error "Failed to sync when dropping the
  // SimpleFileSystem: <kind>". Runs after the last inode has ended.
  ~VolumeImpl() override;

  // The record every new inode starts from: everything 0 but its type and
  // device id.
  [[nodiscard]] static DiskInode new_inode_template(structs::DiskFileType type,
                                              uint64_t device_inode_id);

  // Usable only by the class itself (see `Key`); use `create` or `open`.
  VolumeImpl(Key, Dirty<SuperBlock> super_block, Dirty<BitVec> free_map,
             std::shared_ptr<Device> device);

 private:
  friend class INodeImpl;
  friend class SfsTestPeer;

  // The lowest free block, now in use; nothing when the volume is full.
  [[nodiscard]] std::optional<BlockId> alloc_block();
  // Returns `block_id` to the free map; freeing a free block is fatal.
  void free_block(BlockId block_id);
  // `DeviceError` unless every block of `blocks` is a data block in use and
  // none appears twice: what an inode gives back must be its own.
  [[nodiscard]] FsResult<void> check_blocks_in_use(std::span<const BlockId> blocks);
  // Builds the inode object for `id` around `cell` and enters it in the cache.
  [[nodiscard]] std::shared_ptr<INodeImpl> _new_inode(INodeId id, Dirty<DiskInode> cell);
  // The one live object for inode `id`, loaded from the device if needed. An
  // `id` that cannot name an inode (block 0, a free-map block, a block beyond
  // the volume or marked free) or a damaged record is a fatal error (damage,
  // see `util::damaged`).
  [[nodiscard]] std::shared_ptr<INodeImpl> get_inode(INodeId id);
  // As `get_inode`, for numbers taken from an image: what `get_inode` stops
  // on is `DeviceError` here, and nothing is loaded or written.
  [[nodiscard]] FsResult<std::shared_ptr<INodeImpl>> get_inode_checked(INodeId id);
  [[nodiscard]] FsResult<std::shared_ptr<INodeImpl>> new_inode_file();
  [[nodiscard]] FsResult<std::shared_ptr<INodeImpl>> new_inode_symlink();
  [[nodiscard]] FsResult<std::shared_ptr<INodeImpl>> new_inode_chardevice(uint64_t device_id);
  // A new directory holding "." (itself) and ".." (`parent`), with nlinks 0.
  [[nodiscard]] FsResult<std::shared_ptr<INodeImpl>> new_inode_dir(INodeId parent);

  // The volume's own shared reference, weakly held.
  [[nodiscard]] std::weak_ptr<VolumeImpl> self_ref() { return weak_from_this(); }
  [[nodiscard]] Device& device_ref() const noexcept { return *device; }

  [[nodiscard]] static std::shared_ptr<VolumeImpl> wrap(std::unique_ptr<VolumeImpl> volume);
  [[nodiscard]] FsResult<std::shared_ptr<INodeImpl>> new_inode_of(structs::DiskFileType type,
                                                                  uint64_t device_inode_id);
  // Lays out a new directory's content: "." naming itself, ".." naming `parent`.
  [[nodiscard]] static FsResult<void> write_first_entries(INodeImpl& dir, INodeId parent);
  // Writes the super block and the free map with the blocks of `unlinked`
  // shown free (and counted so), whether or not they changed when there are
  // any; the cells themselves keep them in use.
  [[nodiscard]] FsResult<void> write_back_super_block_and_free_map(
      std::span<const BlockId> unlinked);
  // The own and map blocks of every live inode that no entry names any more
  // (unlinked, still held open): they return to the free map when it ends.
  [[nodiscard]] std::vector<BlockId> unlinked_blocks();
  void write_back_cached_inodes();
  // Called by a dying inode once its record is on the device, and before it
  // gives its own block back: drops the cache entry for `id` if it still
  // refers to a dead object. Once the block is free the number may belong to
  // a new inode, whose entry a late call would drop while that inode's
  // record is still being written back, so that a lookup read a stale one.
  void forget_dead_inode(INodeId id);
  // The live or loaded inode `id`, or why `id` or its record is damaged.
  [[nodiscard]] std::expected<std::shared_ptr<INodeImpl>, format::Fault> load_inode(INodeId id);
  // Why `id` cannot name an inode, or nothing.
  [[nodiscard]] std::optional<format::Fault> inode_number_damage(INodeId id);
  // Why the record just loaded from block `id` cannot be used, or nothing.
  [[nodiscard]] std::optional<format::Fault> record_damage(INodeId id, const DiskInode& record);

  // Fields, in declaration order.
  RwLock<Dirty<SuperBlock>> super_block;
  RwLock<Dirty<BitVec>> free_map;
  // The number of set bits of `free_map`, kept under its lock.
  uint64_t free_map_ones OSTREL_GUARDED_BY(free_map) = 0;
  // Where the data area lies; the super block's sizes never change.
  const image_checks::Geometry geometry;
  RwLock<std::map<INodeId, std::weak_ptr<INodeImpl>>> inodes;
  std::shared_ptr<Device> device;
  RwLock<std::map<uint64_t, std::shared_ptr<ostrel_fs::vfs::INode>>> device_registry;
  // Serialises moves of directories between two directories, so that two
  // concurrent moves cannot build a cycle between them.
  std::mutex dir_move_mutex;
  // Counts cache entries dropped by ending inodes (changed under `inodes`).
  std::atomic<uint64_t> inode_evictions{0};
  // Formatted by `create` in this run: every block has been handed out by
  // this object's allocator, so no block belongs to two owners, and an
  // inode's block map changes only through the inode itself.
  bool formatted_here = false;
};

// One inode of the volume: its record (`disk_inode`, written back at sync or
// at its end) and, for a directory, its entries and name index.
//
// A directory's content is a gap-free array of 260-byte entries, "." and ".."
// first. A new entry is appended; removing entry k moves the last entry into
// slot k. Link counts: a file's nlinks is the number of entries naming it; a
// directory's is 2 plus its number of subdirectories.
//
// The changing directory operations (create2, link, unlink, move_) hold the
// directory's `dir_mutex` for their whole run, so a check and the change it
// guards are one step for other threads; a directory whose link count they
// lower is locked after its parent.
class INodeImpl final : public ostrel_fs::vfs::INode {
  // Only the volume can make one: inode objects come from
  // `VolumeImpl::_new_inode` and `get_inode` alone, so that at most one
  // exists per inode number.
  class Key {
    friend class VolumeImpl;
    Key() = default;
  };

 public:
  // Usable only by the volume (see `Key`).
  INodeImpl(Key, INodeId id, Dirty<DiskInode> cell, std::shared_ptr<VolumeImpl> fs);
  // Writes the record back; an inode with nlinks 0 then returns its blocks and
  // its own block to the free map.
  ~INodeImpl() override;

  // --- INode ---
  // The contracts are those of `vfs::INode`; what follows is what SFS adds.
  // "Record lock" is the inode's `disk_inode`, "directory lock" its
  // `dir_mutex`. A device failure under any of these is the fatal error
  // "cannot read block B offset O from device" (or "cannot write ... to
  // device"); a zero pointer where the block map needs a block is a fatal
  // "assertion failed: ...".

  // Files and symbolic links read their content under the content lock,
  // shared; a character device forwards to the inode registered for its
  // device id (DeviceError when none is); anything else is NotFile.
  FsResult<uint64_t> read_at(uint64_t offset, std::span<uint8_t> buf) override;
  // Files and symbolic links, under the content lock (exclusive): the end
  // may not pass 4294967295 bytes (InvalidParam); a growth takes its blocks
  // as `_resize` does. Character devices forward as `read_at` does.
  FsResult<uint64_t> write_at(uint64_t offset, std::span<const uint8_t> data) override;
  // Always readable and writable.
  FsResult<ostrel_fs::vfs::PollStatus> poll() override;
  // From the record, under the record lock (shared): `size` is 0 for device
  // nodes, `mode` is always 0777, `uid`, `gid` and `device_id` are 0,
  // `block_count` is the number of content blocks. A stored type code other
  // than 1..5 is the fatal error "Unknown file type" (only the root can be
  // loaded with one: any other inode with such a record is refused when it
  // is looked up).
  FsResult<ostrel_fs::vfs::Metadata> metadata() override;
  // Stores the three times only; never fails. Record lock (exclusive).
  FsResult<void> set_metadata(const ostrel_fs::vfs::Metadata& metadata) override;
  // Write the record back when it changed (content bytes are written at once
  // anyway); never fail: a device failure is fatal. Record lock (exclusive).
  FsResult<void> sync_all() override;
  FsResult<void> sync_data() override;
  // NotFile for anything but a file or a symbolic link; otherwise `_resize`
  // under the content lock (exclusive).
  FsResult<void> resize(uint64_t len) override;
  // For a file or symbolic link: one growth to `offset + length`, then the
  // pieces, all under the content lock. Anything else: the generic default.
  FsResult<uint64_t> write_from(uint64_t offset, uint64_t length,
                                const ostrel_fs::vfs::ContentSource& source) override;
  // Makes File, Dir, SymLink and CharDevice inodes (any other type is
  // InvalidParam); `mode` is not stored. A directory at 65535 links cannot
  // take a subdirectory (InvalidParam). A new inode that fails to get its
  // entry is freed when released. Directory lock (exclusive).
  FsResult<std::shared_ptr<ostrel_fs::vfs::INode>> create2(std::string_view name,
                                                           ostrel_fs::vfs::FileType type,
                                                           uint32_t mode, uint64_t data) override;
  // `other` must be an SFS inode of this volume (NotSameFs) with fewer than
  // 65535 links (InvalidParam). Directory lock (exclusive).
  FsResult<void> link(std::string_view name,
                      const std::shared_ptr<ostrel_fs::vfs::INode>& other) override;
  // Entries stay gap-free: the last entry moves into the removed one's slot.
  // Removing a directory takes a link from it twice (its entry and its ".")
  // and one from this directory (its ".."). Directory lock (exclusive), then
  // the removed directory's lock.
  FsResult<void> unlink(std::string_view name) override;
  // A moved directory's ".." is rewritten to name `target`, and the link
  // counts of both directories follow. A chain of ".." that does not reach
  // the root (a damaged image) refuses the move with InvalidParam. A move
  // that fails changes nothing: the one step that can run out of blocks, the
  // growth of `target` for a new name, comes first (NoDeviceSpace), and an
  // entry displaced in another directory is overwritten in place.
  // Locks: within one directory, its lock; between two, the volume's
  // `dir_move_mutex`, then both directory locks together; a displaced
  // directory's lock is only tried, and when it is held elsewhere the move
  // releases everything, waits for it and starts over.
  FsResult<void> move_(std::string_view old_name,
                       const std::shared_ptr<ostrel_fs::vfs::INode>& target,
                       std::string_view new_name) override;
  // An entry that names no usable inode (block 0, a free-map block, a block
  // beyond the volume or marked free) or a damaged record is DeviceError, and
  // nothing is loaded or written. Directory lock (shared) until the inode is
  // held, so a concurrent unlink cannot free it in between.
  FsResult<std::shared_ptr<ostrel_fs::vfs::INode>> find(std::string_view name) override;
  // Directory lock (shared), so an entry is never read half rewritten by a
  // change of the directory. EntryNotFound also for an entry the content
  // does not hold whole.
  FsResult<std::string> get_entry(uint64_t index) override;
  // Directory lock (shared) across the entry and the inode's metadata;
  // DeviceError as `find` for an entry that names no usable inode.
  FsResult<std::pair<ostrel_fs::vfs::Metadata, std::string>> get_entry_with_metadata(
      uint64_t index) override;
  // Reads the run of entries in one content read, under the directory lock
  // (shared) as `get_entry`.
  FsResult<std::vector<std::string>> get_entries(uint64_t first, uint64_t count) override;
  // Character devices only: forwards to the inode registered for the device
  // id; IOCTLError otherwise or when none is registered.
  FsResult<uint64_t> io_control(uint32_t cmd, uint64_t data) override;
  // NotSupported.
  FsResult<void> mmap(const ostrel_fs::vfs::MMapArea& area) override;
  std::shared_ptr<ostrel_fs::vfs::FileSystem> fs() override;
  // Downcasts to `INodeImpl`.
  ostrel_fs::vfs::AnyRef as_any_ref() override;

  // The volume that holds the inode.
  [[nodiscard]] const std::shared_ptr<VolumeImpl>& volume() const noexcept { return fs_; }

  // The inode number (its block) and the device id of a device node; both are
  // fixed for the object's life.
  const INodeId id;
  const uint64_t device_inode_id;

 private:
  friend class VolumeImpl;
  friend class SfsTestPeer;
  friend std::optional<structs::DiskDirEntry> dir_entries::read_entry(INodeImpl&, uint64_t);
  friend bool dir_entries::is_dir(INodeImpl&);
  friend uint16_t dir_entries::links_of(INodeImpl&);
  friend void dir_entries::add_link(INodeImpl&);
  friend bool dir_entries::holds_entries(INodeImpl&);

  // --- block map (takes the inode's lock itself) ---
  // The disk block of content block `file_block_id`; `InvalidParam` at or
  // beyond `blocks`.
  FsResult<BlockId> get_disk_block_id(uint64_t file_block_id);
  // Looks up content blocks first, first + 1, ... into `out` under the read
  // lock, reading indirect entries a run at a time. Stops early, with no
  // error, at `blocks` and where the map lacks a second-level block or entry;
  // `get_disk_block_id` of the block it stopped at gives that block's error.
  // Returns how many it looked up.
  uint64_t map_blocks(uint64_t first, std::span<BlockId> out);
  // Receives one run of a walk: disk block, offset inside it, position of the
  // run's first byte from the walk's start, length in bytes.
  using RunVisitor = std::function<void(BlockId, uint64_t, uint64_t, uint64_t)>;
  // Walks content bytes [begin, end) (not clipped to `size`) as runs of
  // bytes on consecutive disk blocks, at most MAX_RUN_BYTES each, and hands
  // each run to `visit`. Returns the bytes walked, or the error of the first
  // block that has none (the runs before it were visited).
  FsResult<uint64_t> walk_runs(uint64_t begin, uint64_t end, const RunVisitor& visit);
  FsResult<void> set_disk_block_id(uint64_t file_block_id, BlockId disk_block_id);
  // Sets the content length, allocating or freeing data and indirect blocks;
  // bytes a growth exposes read back as zeros. Above 4294967295 bytes,
  // `InvalidParam`; out of blocks, `NoDeviceSpace` with nothing changed.
  // A growth allocates, in this order, the indirect block, the
  // double-indirect block, the second-level blocks by ascending k, then the
  // data blocks by ascending index: the block numbers an image gets follow
  // from this order, so it must not change. A shrink frees the data blocks by
  // ascending index, then the indirect block, the second-level blocks and the
  // double-indirect block it no longer needs. Takes the record lock itself.
  FsResult<void> _resize(uint64_t len);
  // Appends `bytes` at the content's end exactly as `_resize` to the longer
  // length followed by `_write_at` at the old end would, but writes them once
  // instead of zeroing them first, where that cannot change the outcome: the
  // bytes stay inside the last content block (no block is taken) and cover
  // none of the block-map entries that locate it; then true, or the error the
  // growth would report. Elsewhere false with nothing done, and the caller
  // grows and writes.
  FsResult<bool> append_in_last_block(std::span<const uint8_t> bytes);
  // Writes zeros over content bytes [begin, end), clipped to `size`.
  FsResult<void> _clean_at(uint64_t begin, uint64_t end);

  // --- content, clipped to `size` (callers may hold the read lock) ---
  FsResult<uint64_t> _read_at(uint64_t offset, std::span<uint8_t> buf);
  FsResult<uint64_t> _write_at(uint64_t offset, std::span<const uint8_t> data);
  // Walks content bytes [offset, offset + length) clipped to `size` as runs on
  // consecutive disk blocks and lets `move_run(disk block, offset inside it,
  // position in the caller's buffer, length)` transfer each; returns the bytes
  // covered.
  FsResult<uint64_t> transfer(uint64_t offset, uint64_t length, const RunVisitor& move_run);
  // Lowers nlinks by one; lowering 0 is fatal.
  void nlinks_dec();

  // --- directory internals (each keeps the name index in step) ---
  // The (inode number, entry index) of the first entry named `name`, found
  // through the name index without reading other entries.
  std::optional<std::pair<INodeId, uint64_t>> get_file_inode_and_entry_id(std::string_view name);
  FsResult<void> append_direntry(const structs::DiskDirEntry& entry);
  FsResult<void> remove_direntry(uint64_t index);
  // Overwrites entry `index` in place.
  FsResult<void> write_direntry(uint64_t index, const structs::DiskDirEntry& entry);
  // Entry `index` of `dir`: `NotDir` for anything but a directory,
  // `EntryNotFound` past the last entry or for an entry the content does not
  // hold whole.
  static FsResult<structs::DiskDirEntry> entry_at(INodeImpl& dir, uint64_t index);
  // The name of entry `index`, as `get_entry` gives it; the directory lock is
  // held.
  FsResult<std::string> name_at_locked(uint64_t index);
  // Locks `dir`'s mutex unless it is one the caller already holds.
  static std::unique_lock<ostrel_fs::util::WriterFirstSharedMutex> lock_unless_held(
      INodeImpl& dir, const INodeImpl* held_a, const INodeImpl* held_b);
  // Whether `moved` is `dir` or one of its ancestors, following ".." up to the
  // root. A chain that does not reach the root counts as yes, so the move is
  // refused rather than risking a cycle; a chain that comes back to a
  // directory it passed (a damaged image) or names no loadable inode is
  // `DeviceError`. Every directory is visited once, so the walk ends.
  static FsResult<bool> is_same_or_above(VolumeImpl& fs, INodeId moved, INodeImpl& dir);

  void write_back();
  // Gives the inode's blocks back; sets `entry_dropped` once its cache entry
  // is gone.
  void reclaim(bool& entry_dropped);
  // What one growth has taken so far and the block map before it, so that a
  // growth that runs out of blocks can give everything back and restore the
  // map, leaving every other field of the record as other threads set it.
  struct Growth {
    uint32_t old_blocks = 0;
    std::array<uint32_t, structs::DIRECT_COUNT> old_direct{};
    uint32_t old_indirect = 0;
    uint32_t old_db_indirect = 0;
    bool took_indirect = false;
    bool took_db_indirect = false;
    uint64_t level2_taken = 0;
    uint64_t data_mapped = 0;
  };
  // `_resize(len)`, except that the bytes a longer length exposes from
  // `zero_end` on are not zeroed: the caller writes them next, under the
  // content lock, so no reader sees them before. `_resize` is
  // `resize_to(len, len)`.
  FsResult<void> resize_to(uint64_t len, uint64_t zero_end);
  FsResult<void> grow(uint64_t old_blocks, uint64_t new_blocks, uint64_t len, uint64_t zero_end);
  bool grow_structures_locked(DiskInode& record, uint64_t new_blocks, Growth& growth)
      OSTREL_REQUIRES(disk_inode);
  // False, with nothing stored, when the second-level block the numbers
  // belong in is no data block (a damaged double-indirect block).
  [[nodiscard]] bool store_mapped(uint64_t first, std::span<const uint32_t> blocks);
  void undo_growth(DiskInode& record, const Growth& growth) OSTREL_REQUIRES(disk_inode);
  FsResult<void> shrink(uint64_t old_blocks, uint64_t new_blocks, uint64_t len);
  FsResult<void> set_size_zeroing_exposed(uint64_t len, uint64_t zero_end);
  // Zeros over content bytes [begin, end), not clipped to `size`.
  FsResult<void> zero_content(uint64_t begin, uint64_t end);
  FsResult<std::shared_ptr<INodeImpl>> make_inode(ostrel_fs::vfs::FileType type, uint64_t data);
  // Builds `dir_index` from the stored entries; `dir_index_mutex` is held.
  void build_dir_index();
  // Brings `dir_index` up to date after a change that ended with `outcome`
  // in a directory of `old_size` bytes: `update` when both the change and
  // the index are sound, else the index is dropped and built anew later.
  template <class Update>
  void follow_change(bool outcome, uint64_t old_size, Update&& update);
  FsResult<void> check_live_dir();
  FsResult<void> unlink_locked(std::string_view name);
  FsResult<void> check_move_target(INodeImpl* to);
  // `busy` is set, with nothing changed, when a directory the move displaces
  // is locked by someone else; the caller then waits for it and tries again.
  FsResult<void> move_locked(std::string_view old_name, INodeImpl* to, std::string_view new_name,
                             std::shared_ptr<INodeImpl>& busy);
  // An entry of a move's target that the move replaces: the inode it names,
  // its index, and the lock held on that inode when it is a directory.
  struct Displaced {
    std::shared_ptr<INodeImpl> inode;
    uint64_t index = 0;
    std::unique_lock<ostrel_fs::util::WriterFirstSharedMutex> lock;
  };
  // `to`'s entry `new_name`, if any, checked as `unlink` would check it;
  // nothing is changed. `busy` as for `move_locked`.
  FsResult<std::optional<Displaced>> find_displaced(INodeImpl& to, std::string_view new_name,
                                                    std::shared_ptr<INodeImpl>& busy);
  // Takes the links the displaced entry accounted for from its inode (and,
  // for a directory, the ".." link from `to`).
  static void drop_displaced_links(INodeImpl& to, const Displaced& displaced);
  // Leaves the entries as removing entry `index` and then appending `entry`
  // would, without changing the size: the last entry moves into slot
  // `index` and `entry` takes the last slot. Needs no block.
  FsResult<void> replace_direntry(uint64_t index, const structs::DiskDirEntry& entry);

  RwLock<Dirty<DiskInode>> disk_inode;
  // Serialises the changing operations on this directory (see the lock list
  // at the top of this file).
  ostrel_fs::util::WriterFirstSharedMutex dir_mutex;
  // A directory's name index, built by its first lookup and kept in step by
  // every change of its entries; guarded by `dir_index_mutex`.
  std::mutex dir_index_mutex;
  DirIndex dir_index;
  // Serialises the content operations of a file or symbolic link (see the
  // lock list at the top of this file). `_resize`, `_read_at` and `_write_at`
  // do not take it: their callers do.
  ostrel_fs::util::WriterFirstSharedMutex content_mutex;
  // The disk block of the last content block, as the last append into it
  // found it, so that a directory growing entry by entry looks its map up
  // once per block instead of once per entry. Kept only on a volume
  // formatted in this run (see `formatted_here`), where nothing but this
  // inode's own map changes can move it; every change of the map forgets it.
  struct LastBlock {
    uint64_t index = 0;
    BlockId block = 0;
  };
  std::mutex last_block_mutex;
  std::optional<LastBlock> last_block;
  std::optional<BlockId> known_last_block(uint64_t index);
  void remember_last_block(uint64_t index, BlockId block);
  void forget_last_block();
  std::shared_ptr<VolumeImpl> fs_;
  // The record came from the device with nlinks 0. Named inodes always have
  // links, so the image is damaged: such an inode is never reclaimed, since
  // entries may still name its blocks and reading must not change an image.
  // Only inodes this run made or unlinked give their blocks back.
  const bool loaded_unlinked_;
};

}  // namespace ostrel_fs_sfs
