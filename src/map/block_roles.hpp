#pragma once
// What every block of a volume is, for the picture `map` draws: the role of
// each block (system blocks, inode records by type, content, index blocks,
// free, and the damaged kinds) taken from the checker's block ledger, and
// the inode that owns it.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ostrel-fs-sfs/src/check.hpp"
#include "ostrel-fs-sfs/src/format/records.hpp"

namespace tamblet::map {

// The role codes are stored in the page as one byte per block: keep the
// order in step with ROLE_NAMES in page.js.
enum class Role : uint8_t {
  Free,
  SuperBlock,
  FreeMap,
  FileInode,
  DirInode,
  SymlinkInode,
  DeviceInode,
  DirContent,
  FileContent,
  Indirect,
  DoubleIndirect,
  SecondLevel,
  // Marked used, but nothing reaches it.
  Leaked,
  // Claimed by more than one owner (or twice by one).
  Shared,
  // In use, but the free map marks it free.
  OutOfPlace,
};

inline constexpr size_t ROLE_COUNT = static_cast<size_t>(Role::OutOfPlace) + 1;

// "super block", "file inode", "leaked", ...
std::string_view role_name(Role role) noexcept;

// Whether `role` is one of the damaged kinds.
inline bool is_damage(Role role) noexcept { return role >= Role::Leaked; }

struct BlockRoles {
  // The volume's block count from the super block; `roles` may cover fewer
  // (see BlockLedger::blocks).
  uint64_t volume_blocks = 0;
  std::vector<Role> roles;
  std::array<uint64_t, ROLE_COUNT> counts{};
};

// The role of every block the ledger covers.
BlockRoles classify(const ostrel_fs_sfs::structs::SuperBlock& sb,
                    const ostrel_fs_sfs::check::BlockLedger& ledger);

// The role a claim gives its block when nothing is wrong with it, given the
// owner's record type (Invalid for an unreadable record).
Role claimed_role(const ostrel_fs_sfs::check::BlockClaim& claim,
                  ostrel_fs_sfs::structs::DiskFileType owner_type) noexcept;

}  // namespace tamblet::map
