// Directory operations: entries are a gap-free array of 260-byte records,
// "." and ".." first. A new entry is appended; removing entry k moves the last
// entry into slot k. Link counts: a file's nlinks is the number of entries
// naming it; a directory's is 2 plus its number of subdirectories.
//
// The changing operations (create2, link, unlink, move_) hold the directory's
// `dir_mutex` for their whole run, so a check and the change it guards are one
// step for other threads; a directory whose link count they lower is locked
// after its parent.

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "ostrel-fs-sfs/src/lib.hpp"
#include "ostrel-fs-sfs/src/lib/dir_entries.hpp"
#include "ostrel-fs/src/util/fatal.hpp"
#include "ostrel-fs/src/util/utf8.hpp"

namespace ostrel_fs_sfs {

using ostrel_fs::vfs::FileType;
using ostrel_fs::vfs::INode;
using ostrel_fs::vfs::Metadata;
using structs::DiskDirEntry;
using structs::DiskFileType;
using structs::DIR_ENTRY_SIZE;

using namespace dir_entries;

namespace {
// Entries read per device pass when a directory is searched.
constexpr uint64_t SCAN_RUN_ENTRIES = 63;

// Whether the stored entry `entry` carries exactly `name`. A stored name that
// is not a valid text (a damaged image) never matches.
bool entry_names(std::span<const uint8_t, DiskDirEntry::ENCODED_SIZE> entry,
                 std::string_view name) {
  const auto stored = entry.subspan<4>();
  if (name.size() >= stored.size() || stored[name.size()] != 0) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  if (!std::equal(name.begin(), name.end(), stored.begin(),
                  [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; })) {
    return false;
  }
  return ostrel_fs::util::is_valid_utf8(name);
}

INodeImpl* sfs_inode_of(const std::shared_ptr<INode>& inode) {
  return inode ? inode->as_any_ref().downcast<INodeImpl>() : nullptr;
}

// Locks `dir`'s mutex unless it is one the caller already holds.
std::unique_lock<ostrel_fs::util::WriterFirstSharedMutex> lock_unless_held(INodeImpl& dir, const INodeImpl* held_a,
                                                     const INodeImpl* held_b) {
  if (&dir == held_a || &dir == held_b) return {};
  return std::unique_lock(dir.dir_mutex);
}
}  // namespace

std::optional<std::pair<INodeId, uint64_t>> INodeImpl::get_file_inode_and_entry_id(
    std::string_view name) {
  const auto record = disk_inode.read();
  const uint64_t count = record->get().size / DIR_ENTRY_SIZE;
  // Entries are read a run at a time: one device transfer per block span of
  // the run instead of one or two per entry.
  std::vector<uint8_t> run(std::min<uint64_t>(count, SCAN_RUN_ENTRIES) * DIR_ENTRY_SIZE);
  for (uint64_t first = 0; first < count; first += SCAN_RUN_ENTRIES) {
    const uint64_t in_run = std::min<uint64_t>(SCAN_RUN_ENTRIES, count - first);
    const auto bytes = std::span(run).first(in_run * DIR_ENTRY_SIZE);
    const auto read = _read_at(first * DIR_ENTRY_SIZE, bytes);
    const uint64_t whole = read ? *read / DIR_ENTRY_SIZE : 0;
    for (uint64_t k = 0; k < whole; ++k) {
      const auto entry = bytes.subspan(k * DIR_ENTRY_SIZE).first<DiskDirEntry::ENCODED_SIZE>();
      if (entry_names(entry, name)) {
        return std::pair<INodeId, uint64_t>{structs::decode_block_id(entry.first<4>()), first + k};
      }
    }
  }
  return std::nullopt;
}

FsResult<void> INodeImpl::append_direntry(const DiskDirEntry& entry) {
  const uint64_t size = disk_inode.read()->get().size;
  if (auto grown = _resize(size + DIR_ENTRY_SIZE); !grown) return grown;
  if (auto written = _write_at(size, entry.encode()); !written) {
    return std::unexpected(written.error());
  }
  return {};
}

FsResult<void> INodeImpl::remove_direntry(uint64_t index) {
  const uint64_t size = disk_inode.read()->get().size;
  std::array<uint8_t, DiskDirEntry::ENCODED_SIZE> last{};
  if (auto read = _read_at((size / DIR_ENTRY_SIZE) * DIR_ENTRY_SIZE - DIR_ENTRY_SIZE, last); !read) {
    return std::unexpected(read.error());
  }
  if (auto written = _write_at(index * DIR_ENTRY_SIZE, last); !written) {
    return std::unexpected(written.error());
  }
  return _resize(size - DIR_ENTRY_SIZE);
}

// A directory that changing operations may work on.
FsResult<void> INodeImpl::check_live_dir() {
  const auto info = metadata();
  if (!info) return std::unexpected(info.error());
  if (info->file_type != FileType::Dir) return std::unexpected(FsError::NotDir);
  if (info->link_count == 0) return std::unexpected(FsError::DirRemoved);
  return {};
}

FsResult<std::shared_ptr<INodeImpl>> INodeImpl::make_inode(FileType type, uint64_t data) {
  switch (type) {
    case FileType::File: return fs_->new_inode_file();
    case FileType::Dir: return fs_->new_inode_dir(id);
    case FileType::SymLink: return fs_->new_inode_symlink();
    case FileType::CharDevice: return fs_->new_inode_chardevice(data);
    default: return std::unexpected(FsError::InvalidParam);
  }
}

FsResult<std::shared_ptr<INode>> INodeImpl::create2(std::string_view name, FileType type,
                                                    uint32_t /*mode*/, uint64_t data) {
  std::lock_guard serial(dir_mutex);
  if (auto live = check_live_dir(); !live) return std::unexpected(live.error());
  if (!name_fits(name)) return std::unexpected(FsError::InvalidParam);
  if (get_file_inode_and_entry_id(name)) return std::unexpected(FsError::EntryExist);
  // The new directory's ".." adds a link to this one.
  if (type == FileType::Dir && links_of(*this) == MAX_LINKS) {
    return std::unexpected(FsError::InvalidParam);
  }
  auto made = make_inode(type, data);
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<INodeImpl> inode = std::move(*made);
  // On failure the new inode, named by no entry, is freed when released.
  if (auto appended = append_direntry(make_entry(inode->id, name)); !appended) {
    return std::unexpected(appended.error());
  }
  add_link(*inode);
  if (type == FileType::Dir) {
    add_link(*inode);
    add_link(*this);
  }
  return inode;
}

FsResult<void> INodeImpl::link(std::string_view name, const std::shared_ptr<INode>& other) {
  std::lock_guard serial(dir_mutex);
  if (auto live = check_live_dir(); !live) return live;
  if (!name_fits(name)) return std::unexpected(FsError::InvalidParam);
  if (get_file_inode_and_entry_id(name)) return std::unexpected(FsError::EntryExist);
  INodeImpl* target = sfs_inode_of(other);
  if (target == nullptr || target->fs_ != fs_) return std::unexpected(FsError::NotSameFs);
  const auto info = target->metadata();
  if (!info) return std::unexpected(info.error());
  if (info->file_type == FileType::Dir) return std::unexpected(FsError::IsDir);
  if (links_of(*target) == MAX_LINKS) return std::unexpected(FsError::InvalidParam);
  if (auto appended = append_direntry(make_entry(target->id, name)); !appended) return appended;
  add_link(*target);
  return {};
}

FsResult<void> INodeImpl::unlink(std::string_view name) {
  std::lock_guard serial(dir_mutex);
  return unlink_locked(name);
}

FsResult<void> INodeImpl::unlink_locked(std::string_view name) {
  if (auto live = check_live_dir(); !live) return live;
  if (is_dot_name(name)) return std::unexpected(FsError::IsDir);
  const auto found = get_file_inode_and_entry_id(name);
  if (!found) return std::unexpected(FsError::EntryNotFound);
  const auto [child_id, index] = *found;
  const auto child = fs_->get_inode(child_id);
  const bool child_is_dir = is_dir(*child);
  // Nothing may be created in the child while it is checked and removed.
  const auto child_lock =
      child_is_dir ? lock_unless_held(*child, this, nullptr)
                   : std::unique_lock<ostrel_fs::util::WriterFirstSharedMutex>();
  if (child_is_dir && holds_entries(*child)) return std::unexpected(FsError::DirNotEmpty);
  child->nlinks_dec();
  if (child_is_dir) {
    child->nlinks_dec();
    nlinks_dec();
  }
  return remove_direntry(index);
}

FsResult<std::shared_ptr<INode>> INodeImpl::find(std::string_view name) {
  std::shared_lock lookup(dir_mutex);
  const auto info = metadata();
  if (!info) return std::unexpected(info.error());
  if (info->file_type != FileType::Dir) return std::unexpected(FsError::NotDir);
  const auto found = get_file_inode_and_entry_id(name);
  if (!found) return std::unexpected(FsError::EntryNotFound);
  return fs_->get_inode(found->first);
}

namespace {
// Steps 1 to 3 of reading an entry by index: a directory, an index in range,
// the entry itself.
FsResult<DiskDirEntry> entry_at(INodeImpl& dir, uint64_t index) {
  {
    const auto record = dir.disk_inode.read();
    if (record->get().file_type != DiskFileType::Dir) return std::unexpected(FsError::NotDir);
    if (index >= record->get().size / DIR_ENTRY_SIZE) {
      return std::unexpected(FsError::EntryNotFound);
    }
  }
  auto entry = read_entry(dir, index);
  if (!entry) return std::unexpected(FsError::EntryNotFound);
  return *entry;
}

// A stored name that is not a valid text comes only from a damaged image; it
// is reported as an error, never returned as a garbled name.
FsResult<std::string> name_of(const DiskDirEntry& entry) {
  const auto text = entry.name.as_ref();
  if (!text) return std::unexpected(FsError::DeviceError);
  return std::string(*text);
}
}  // namespace

FsResult<std::string> INodeImpl::get_entry(uint64_t index) {
  const auto entry = entry_at(*this, index);
  if (!entry) return std::unexpected(entry.error());
  return name_of(*entry);
}

FsResult<std::pair<Metadata, std::string>> INodeImpl::get_entry_with_metadata(uint64_t index) {
  std::shared_lock lookup(dir_mutex);
  const auto entry = entry_at(*this, index);
  if (!entry) return std::unexpected(entry.error());
  const auto info = fs_->get_inode(entry->id)->metadata();
  if (!info) return std::unexpected(info.error());
  auto name = name_of(*entry);
  if (!name) return std::unexpected(name.error());
  return std::pair<Metadata, std::string>{*info, std::move(*name)};
}

}  // namespace ostrel_fs_sfs
