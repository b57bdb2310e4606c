// Directory operations. How entries are laid out, how link counts follow
// them and which locks each operation takes is described at `INodeImpl`.

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "ostrel-fs-sfs/src/lib/volume_impl.hpp"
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
// Entries read per content read while the name index is built, and the
// smaller runs a run that cannot be read whole is read again in: entries of a
// damaged directory whose blocks do not cover its size stay out of the index
// exactly as they stayed out of a scan that read 63 entries at a time.
constexpr uint64_t BUILD_RUN_ENTRIES = 63 * 64;
constexpr uint64_t SCAN_RUN_ENTRIES = 63;

// The name an entry is found by: its stored text, or none when the stored
// name is not a valid text (a damaged image), so that it never matches.
std::optional<std::string_view> stored_name(std::span<const uint8_t> entry) {
  const auto field = entry.subspan(4).first<structs::Str256::ENCODED_SIZE>();
  const auto end = std::find(field.begin(), field.end(), uint8_t{0});
  if (end == field.end()) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(field.data()),
                              static_cast<size_t>(end - field.begin()));
  if (!ostrel_fs::util::is_valid_utf8(text)) return std::nullopt;
  return text;
}

INodeImpl* sfs_inode_of(const std::shared_ptr<INode>& inode) {
  return inode ? inode->as_any_ref().downcast<INodeImpl>() : nullptr;
}
}  // namespace

std::unique_lock<ostrel_fs::util::WriterFirstSharedMutex> INodeImpl::lock_unless_held(
    INodeImpl& dir, const INodeImpl* held_a, const INodeImpl* held_b) {
  if (&dir == held_a || &dir == held_b) return {};
  return std::unique_lock(dir.dir_mutex);
}

namespace {
// The entries the index holds: those of `size`, but no more than the
// content's blocks can hold. Entries past the blocks cannot be read (a
// damaged image whose size runs past its blocks), so a stored size of 4 GiB
// costs no more than the blocks the directory really has.
uint64_t indexed_entries(const structs::DiskInode& record) {
  const uint64_t held = uint64_t{record.blocks} * structs::BLOCK_SIZE / DIR_ENTRY_SIZE;
  return std::min<uint64_t>(record.size / DIR_ENTRY_SIZE, held);
}
}  // namespace

void INodeImpl::build_dir_index() {
  const auto record = disk_inode.read();
  const uint64_t count = indexed_entries(record->get());
  dir_index.start();
  std::vector<uint8_t> run(std::min(count, BUILD_RUN_ENTRIES) * DIR_ENTRY_SIZE);
  // Pushes the entries of [first, first + in_run) that one read yields whole.
  const auto push_run = [&](uint64_t first, uint64_t in_run) {
    const auto bytes = std::span(run).first(in_run * DIR_ENTRY_SIZE);
    const auto read = _read_at(first * DIR_ENTRY_SIZE, bytes);
    const uint64_t whole = read ? *read / DIR_ENTRY_SIZE : 0;
    for (uint64_t k = 0; k < in_run; ++k) {
      dir_index.push(k < whole ? stored_name(bytes.subspan(k * DIR_ENTRY_SIZE, DIR_ENTRY_SIZE))
                               : std::nullopt);
    }
    return whole == in_run;
  };
  for (uint64_t first = 0; first < count; first += BUILD_RUN_ENTRIES) {
    const uint64_t in_run = std::min(BUILD_RUN_ENTRIES, count - first);
    if (push_run(first, in_run)) continue;
    dir_index.drop();
    dir_index.start();
    // A damaged directory: build again, SCAN_RUN_ENTRIES at a time.
    for (uint64_t again = 0; again < count; again += SCAN_RUN_ENTRIES) {
      (void)push_run(again, std::min(SCAN_RUN_ENTRIES, count - again));
    }
    return;
  }
}

std::optional<std::pair<INodeId, uint64_t>> INodeImpl::get_file_inode_and_entry_id(
    std::string_view name) {
  std::lock_guard index_lock(dir_index_mutex);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!dir_index.mirrors(indexed_entries(disk_inode.read()->get()))) build_dir_index();
    const auto position = dir_index.first(name);
    if (!position) return std::nullopt;
    const auto entry = read_entry(*this, *position);
    if (entry) {
      const auto text = entry->name.as_ref();
      if (text && *text == name) return std::pair<INodeId, uint64_t>{entry->id, *position};
    }
    // The entry no longer carries the name the index holds for it: its bytes
    // were changed behind the index. Build it again from what is stored.
    dir_index.drop();
  }
  return std::nullopt;
}

template <class Update>
void INodeImpl::follow_change(bool outcome, uint64_t old_size, Update&& update) {
  std::lock_guard index_lock(dir_index_mutex);
  const bool in_step = outcome && old_size % DIR_ENTRY_SIZE == 0 &&
                       dir_index.mirrors(old_size / DIR_ENTRY_SIZE);
  if (in_step) {
    update();
  } else {
    dir_index.drop();
  }
}

namespace {
std::optional<std::string_view> name_in(const DiskDirEntry& entry) {
  const auto text = entry.name.as_ref();
  if (!text) return std::nullopt;
  return *text;
}
}  // namespace

FsResult<void> INodeImpl::append_direntry(const DiskDirEntry& entry) {
  const uint64_t size = disk_inode.read()->get().size;
  const auto encoded = entry.encode();
  // Mostly the entry fits the last block and is written once.
  const auto appended = append_in_last_block(encoded);
  if (!appended) return std::unexpected(appended.error());
  if (*appended) {
    follow_change(true, size, [&] { dir_index.push(name_in(entry)); });
    return {};
  }
  if (auto grown = _resize(size + DIR_ENTRY_SIZE); !grown) return grown;
  const auto written = _write_at(size, encoded);
  follow_change(written.has_value(), size, [&] { dir_index.push(name_in(entry)); });
  if (!written) return std::unexpected(written.error());
  return {};
}

FsResult<void> INodeImpl::remove_direntry(uint64_t index) {
  const uint64_t size = disk_inode.read()->get().size;
  std::array<uint8_t, DiskDirEntry::ENCODED_SIZE> last{};
  FsResult<void> outcome;
  if (auto read = _read_at((size / DIR_ENTRY_SIZE) * DIR_ENTRY_SIZE - DIR_ENTRY_SIZE, last); !read) {
    outcome = std::unexpected(read.error());
  } else if (auto written = _write_at(index * DIR_ENTRY_SIZE, last); !written) {
    outcome = std::unexpected(written.error());
  } else {
    outcome = _resize(size - DIR_ENTRY_SIZE);
  }
  follow_change(outcome.has_value(), size, [&] { dir_index.remove_moving_last(index); });
  return outcome;
}

FsResult<void> INodeImpl::write_direntry(uint64_t index, const DiskDirEntry& entry) {
  const uint64_t size = disk_inode.read()->get().size;
  const auto written = _write_at(index * DIR_ENTRY_SIZE, entry.encode());
  // An entry the content does not hold whole (a damaged directory shorter
  // than its entries) was not written: the index must not follow it.
  const bool whole = written && *written == DIR_ENTRY_SIZE;
  follow_change(whole, size, [&] { dir_index.rename(index, name_in(entry)); });
  if (!written) return std::unexpected(written.error());
  if (!whole) return std::unexpected(FsError::DeviceError);
  return {};
}

FsResult<void> INodeImpl::replace_direntry(uint64_t index, const DiskDirEntry& entry) {
  const uint64_t last = disk_inode.read()->get().size / DIR_ENTRY_SIZE - 1;
  if (index != last) {
    const auto moved = read_entry(*this, last);
    if (!moved) return std::unexpected(FsError::DeviceError);
    if (auto written = write_direntry(index, *moved); !written) return written;
  }
  return write_direntry(last, entry);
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
  const auto loaded = fs_->get_inode_checked(child_id);
  if (!loaded) return std::unexpected(loaded.error());
  const auto& child = *loaded;
  const bool child_is_dir = is_dir(*child);
  // Fewer links than the entries being removed account for, or an entry
  // other than "." naming the directory itself: a damaged image.
  if (links_of(*child) < (child_is_dir ? 2 : 1) || child.get() == this) {
    return std::unexpected(FsError::DeviceError);
  }
  // Nothing may be created in the child while it is checked and removed.
  const auto child_lock =
      child_is_dir ? lock_unless_held(*child, this, nullptr)
                   : std::unique_lock<ostrel_fs::util::WriterFirstSharedMutex>();
  if (child_is_dir && holds_entries(*child)) return std::unexpected(FsError::DirNotEmpty);
  // The links go only once the entry has: an entry that could not be removed
  // (damage met on the way) still names a child with all its links, which can
  // then never be freed while it is named; at worst a link is left over.
  if (auto removed = remove_direntry(index); !removed) return removed;
  child->nlinks_dec();
  if (child_is_dir) {
    child->nlinks_dec();
    nlinks_dec();
  }
  return {};
}

FsResult<std::shared_ptr<INode>> INodeImpl::find(std::string_view name) {
  std::shared_lock lookup(dir_mutex);
  const auto info = metadata();
  if (!info) return std::unexpected(info.error());
  if (info->file_type != FileType::Dir) return std::unexpected(FsError::NotDir);
  const auto found = get_file_inode_and_entry_id(name);
  if (!found) return std::unexpected(FsError::EntryNotFound);
  auto inode = fs_->get_inode_checked(found->first);
  if (!inode) return std::unexpected(inode.error());
  return std::shared_ptr<INode>(std::move(*inode));
}

// Steps 1 to 3 of reading an entry by index: a directory, an index in range,
// the entry itself.
FsResult<DiskDirEntry> INodeImpl::entry_at(INodeImpl& dir, uint64_t index) {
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

namespace {
// A stored name that is not a valid text comes only from a damaged image; it
// is reported as an error, never returned as a garbled name.
FsResult<std::string> name_of(const DiskDirEntry& entry) {
  const auto text = entry.name.as_ref();
  if (!text) return std::unexpected(FsError::DeviceError);
  return std::string(*text);
}
}  // namespace

// Readers of entries by index share the directory lock, so a change of the
// directory (an entry renamed in place, the last entry moved into a removed
// one's slot) is never seen half written: an entry that spans two blocks is
// written and read in two device transfers.
FsResult<std::string> INodeImpl::get_entry(uint64_t index) {
  std::shared_lock reading(dir_mutex);
  return name_at_locked(index);
}

FsResult<std::string> INodeImpl::name_at_locked(uint64_t index) {
  const auto entry = entry_at(*this, index);
  if (!entry) return std::unexpected(entry.error());
  return name_of(*entry);
}

FsResult<std::vector<std::string>> INodeImpl::get_entries(uint64_t first, uint64_t count) {
  std::shared_lock reading(dir_mutex);
  uint64_t in_run = 0;
  {
    const auto record = disk_inode.read();
    if (record->get().file_type != DiskFileType::Dir) return std::unexpected(FsError::NotDir);
    const uint64_t entries = record->get().size / DIR_ENTRY_SIZE;
    if (first >= entries) return std::unexpected(FsError::EntryNotFound);
    in_run = std::min(count, entries - first);
  }
  std::vector<std::string> names;
  names.reserve(in_run);
  std::vector<uint8_t> bytes(in_run * DIR_ENTRY_SIZE);
  // The run is read straight from the device, so that a short read (an image
  // file that ends inside the directory) is not yet an error: the entries are
  // then read again one at a time, and the first one that cannot be read
  // stops with its own block and offset, as `get_entry` would.
  bool whole = true;
  const auto read = transfer(
      first * DIR_ENTRY_SIZE, bytes.size(),
      [&](BlockId block, uint64_t start, uint64_t pos, uint64_t length) {
        if (!whole) return;
        const auto got = fs_->device_ref().read_at(block * structs::BLOCK_SIZE + start,
                                                   std::span(bytes).subspan(pos, length));
        whole = got && *got == length;
      });
  if (!read || *read != bytes.size() || !whole) {
    // Some entry of the run cannot be read whole (a damaged directory): one
    // entry at a time, stopping exactly where `get_entry` refuses. The lock
    // is held already, so not through `get_entry` itself.
    for (uint64_t k = 0; k < in_run; ++k) {
      auto name = name_at_locked(first + k);
      if (!name) {
        if (names.empty()) return std::unexpected(name.error());
        break;
      }
      names.push_back(std::move(*name));
    }
    return names;
  }
  for (uint64_t k = 0; k < in_run; ++k) {
    const auto entry = DiskDirEntry::decode(
        std::span(bytes).subspan(k * DIR_ENTRY_SIZE).first<DiskDirEntry::ENCODED_SIZE>());
    auto name = name_of(entry);
    if (!name) {
      if (names.empty()) return std::unexpected(name.error());
      break;
    }
    names.push_back(std::move(*name));
  }
  return names;
}

FsResult<std::pair<Metadata, std::string>> INodeImpl::get_entry_with_metadata(uint64_t index) {
  std::shared_lock lookup(dir_mutex);
  const auto entry = entry_at(*this, index);
  if (!entry) return std::unexpected(entry.error());
  const auto inode = fs_->get_inode_checked(entry->id);
  if (!inode) return std::unexpected(inode.error());
  const auto info = (*inode)->metadata();
  if (!info) return std::unexpected(info.error());
  auto name = name_of(*entry);
  if (!name) return std::unexpected(name.error());
  return std::pair<Metadata, std::string>{*info, std::move(*name)};
}

}  // namespace ostrel_fs_sfs
