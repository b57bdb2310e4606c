// Renaming and moving directory entries; the rules are those of
// `INodeImpl::move_`.

#include <mutex>
#include <set>
#include <shared_mutex>

#include "ostrel-fs-sfs/src/lib/volume_impl.hpp"
#include "ostrel-fs-sfs/src/lib/dir_entries.hpp"

namespace ostrel_fs_sfs {

using ostrel_fs::vfs::FileType;
using ostrel_fs::vfs::INode;
using structs::DIR_ENTRY_SIZE;

using namespace dir_entries;

namespace {
std::optional<INodeId> parent_of(INodeImpl& dir) {
  const auto up = read_entry(dir, 1);
  if (!up) return std::nullopt;
  return up->id;
}
}  // namespace

FsResult<bool> INodeImpl::is_same_or_above(VolumeImpl& fs, INodeId moved, INodeImpl& dir) {
  INodeImpl* current = &dir;
  std::shared_ptr<INodeImpl> held;
  std::set<INodeId> seen;
  for (;;) {
    if (current->id == moved) return true;
    if (current->id == structs::ROOT_INODE_ID) return false;
    if (!seen.insert(current->id).second) return std::unexpected(FsError::DeviceError);
    const auto parent = parent_of(*current);
    if (!parent || *parent == current->id) return false;
    auto loaded = fs.get_inode_checked(*parent);
    if (!loaded) return std::unexpected(loaded.error());
    held = std::move(*loaded);
    current = held.get();
  }
}

FsResult<void> INodeImpl::move_(std::string_view old_name, const std::shared_ptr<INode>& target,
                                std::string_view new_name) {
  INodeImpl* to = target ? target->as_any_ref().downcast<INodeImpl>() : nullptr;
  for (;;) {
    std::shared_ptr<INodeImpl> busy;
    FsResult<void> outcome;
    if (to == nullptr || to == this) {
      std::lock_guard serial(dir_mutex);
      outcome = move_locked(old_name, to, new_name, busy);
    } else {
      // Moves between two directories are serialised volume-wide, so that two
      // of them cannot together build a cycle that neither sees alone.
      std::lock_guard moves(fs_->dir_move_mutex);
      std::scoped_lock serial(dir_mutex, to->dir_mutex);
      outcome = move_locked(old_name, to, new_name, busy);
    }
    if (!busy) return outcome;
    // Wait, holding nothing, until the displaced directory is free; then
    // start over, since anything may have changed meanwhile.
    std::lock_guard wait(busy->dir_mutex);
  }
}

FsResult<void> INodeImpl::check_move_target(INodeImpl* to) {
  if (to == nullptr) return std::unexpected(FsError::NotSameFs);
  const auto info = to->metadata();
  if (!info) return std::unexpected(info.error());
  if (to->fs_ != fs_) return std::unexpected(FsError::NotSameFs);
  if (info->file_type != FileType::Dir) return std::unexpected(FsError::NotDir);
  if (info->link_count == 0) return std::unexpected(FsError::DirRemoved);
  return {};
}

FsResult<void> INodeImpl::move_locked(std::string_view old_name, INodeImpl* to,
                                      std::string_view new_name,
                                      std::shared_ptr<INodeImpl>& busy) {
  if (auto live = check_live_dir(); !live) return live;
  if (is_dot_name(old_name)) return std::unexpected(FsError::IsDir);
  if (auto usable = check_move_target(to); !usable) return usable;
  if (is_dot_name(new_name)) return std::unexpected(FsError::IsDir);
  if (!name_fits(new_name)) return std::unexpected(FsError::InvalidParam);
  const auto found = get_file_inode_and_entry_id(old_name);
  if (!found) return std::unexpected(FsError::EntryNotFound);
  if (to == this && old_name == new_name) return {};
  const INodeId moved_id = found->first;
  const auto loaded = fs_->get_inode_checked(moved_id);
  if (!loaded) return std::unexpected(loaded.error());
  const auto& moved = *loaded;
  const bool moved_is_dir = is_dir(*moved);
  if (moved_is_dir && to != this) {
    const auto above = is_same_or_above(*fs_, moved_id, *to);
    if (!above) return std::unexpected(above.error());
    if (*above) return std::unexpected(FsError::InvalidParam);
    if (links_of(*to) == MAX_LINKS) return std::unexpected(FsError::InvalidParam);
    // Its ".." entry is rewritten below: a directory too short to hold one
    // comes from a damaged image.
    if (moved->disk_inode.read()->get().size < EMPTY_DIR_SIZE) {
      return std::unexpected(FsError::DeviceError);
    }
  }
  auto displaced = find_displaced(*to, new_name, busy);
  if (!displaced) return std::unexpected(displaced.error());
  if (busy) return {};
  const auto entry = make_entry(moved_id, new_name);
  if (to == this) {
    // As in unlink, the displaced inode's links go once its entry has.
    if (*displaced) {
      if (auto removed = remove_direntry((*displaced)->index); !removed) return removed;
      drop_displaced_links(*to, **displaced);
    }
    // Removing the displaced entry may have moved entries of this directory.
    const auto index = get_file_inode_and_entry_id(old_name);
    if (!index) return std::unexpected(FsError::EntryNotFound);
    return write_direntry(index->second, entry);
  }
  // Between two directories the target keeps its number of entries when an
  // entry is displaced, so only a move to a new name grows it; that growth,
  // the one step that can run out of blocks, comes before anything changes.
  // (Removing the displaced entry first and appending after would give a
  // block back and need it again, and another thread may take it between.)
  if (*displaced) {
    if (auto put = to->replace_direntry((*displaced)->index, entry); !put) return put;
    drop_displaced_links(*to, **displaced);
  } else if (auto appended = to->append_direntry(entry); !appended) {
    return appended;
  }
  if (auto removed = remove_direntry(found->second); !removed) return removed;
  if (moved_is_dir) {
    if (auto up = moved->write_direntry(1, make_entry(to->id, "..")); !up) return up;
    nlinks_dec();
    add_link(*to);
  }
  return {};
}

// The displaced directory is only tried for locking: the caller holds two
// directories already, and blocking here could wait on a thread that holds
// the displaced one and waits for one of those two.
FsResult<std::optional<INodeImpl::Displaced>> INodeImpl::find_displaced(
    INodeImpl& to, std::string_view new_name, std::shared_ptr<INodeImpl>& busy) {
  const auto found = to.get_file_inode_and_entry_id(new_name);
  if (!found) return std::nullopt;
  auto loaded = fs_->get_inode_checked(found->first);
  if (!loaded) return std::unexpected(loaded.error());
  Displaced displaced{std::move(*loaded), found->second, {}};
  INodeImpl& victim = *displaced.inode;
  const bool victim_is_dir = is_dir(victim);
  // Fewer links than the entries being removed account for: a damaged image.
  if (links_of(victim) < (victim_is_dir ? 2 : 1)) return std::unexpected(FsError::DeviceError);
  if (victim_is_dir && &victim != this && &victim != &to) {
    displaced.lock = std::unique_lock(victim.dir_mutex, std::try_to_lock);
    if (!displaced.lock.owns_lock()) {
      busy = displaced.inode;
      return std::nullopt;
    }
  }
  if (victim_is_dir && holds_entries(victim)) return std::unexpected(FsError::DirNotEmpty);
  // An empty directory cannot hold the entry being moved, and only "." names
  // a directory from inside itself: a damaged image.
  if (&victim == this || &victim == &to) return std::unexpected(FsError::DeviceError);
  return displaced;
}

void INodeImpl::drop_displaced_links(INodeImpl& to, const Displaced& displaced) {
  displaced.inode->nlinks_dec();
  if (is_dir(*displaced.inode)) {
    displaced.inode->nlinks_dec();
    to.nlinks_dec();
  }
}

}  // namespace ostrel_fs_sfs
