/*
 * Turns the checker's ledger into one role per block and a count per role. `classify` first maps
 * each inode to its record type, then weighs every block's claim against the free map, and uses
 * `claimed_role` where the two agree that the block is in use. Blocks claimed repeatedly are
 * overlaid afterwards, and the counts are taken from the finished roles.
 */
#include "src/map/block_roles.hpp"

#include <unordered_map>

#include "ostrel-fs-sfs/src/format/geometry.hpp"

namespace tamblet::map {

namespace {

using ostrel_fs_sfs::check::BlockClaim;
using ostrel_fs_sfs::check::BlockLedger;
using ostrel_fs_sfs::check::BlockUse;
using ostrel_fs_sfs::structs::DiskFileType;

// Indexed by the Role value, so the order must match the enum.
constexpr std::array<std::string_view, ROLE_COUNT> NAMES = {
    "free",         "super block",     "free map",       "file inode",    "folder inode",
    "symlink inode", "device inode",   "folder content", "file content",  "indirect",
    "double-indirect", "second-level", "leaked",         "shared",        "out of place",
};

Role inode_role(DiskFileType type) noexcept {
  switch (type) {
    case DiskFileType::Dir:
      return Role::DirInode;
    case DiskFileType::SymLink:
      return Role::SymlinkInode;
    case DiskFileType::CharDevice:
    case DiskFileType::BlockDevice:
      return Role::DeviceInode;
    default:
      // The checker accounts a record of unknown type as a file's.
      return Role::FileInode;
  }
}

std::unordered_map<uint32_t, DiskFileType> owner_types(const BlockLedger& ledger) {
  std::unordered_map<uint32_t, DiskFileType> types;
  types.reserve(ledger.inodes.size());
  for (const auto& inode : ledger.inodes) {
    // An inode whose record could not be read is entered as Invalid, which later gives its record
    // block the file inode role.
    types.emplace(inode.id, inode.record ? inode.record->file_type : DiskFileType::Invalid);
  }
  return types;
}

}  // namespace

std::string_view role_name(Role role) noexcept { return NAMES[static_cast<size_t>(role)]; }

Role claimed_role(const BlockClaim& claim, DiskFileType owner_type) noexcept {
  switch (claim.use) {
    case BlockUse::Record:
      return inode_role(owner_type);
    case BlockUse::Content:
      return owner_type == DiskFileType::Dir ? Role::DirContent : Role::FileContent;
    case BlockUse::Indirect:
      return Role::Indirect;
    case BlockUse::DoubleIndirect:
      return Role::DoubleIndirect;
    case BlockUse::SecondLevel:
      return Role::SecondLevel;
    case BlockUse::None:
      break;
  }
  return Role::Free;
}

BlockRoles classify(const ostrel_fs_sfs::structs::SuperBlock& sb, const BlockLedger& ledger) {
  BlockRoles out;
  out.volume_blocks = sb.blocks;
  out.roles.resize(ledger.blocks, Role::Free);
  const auto types = owner_types(ledger);
  const auto geometry = ostrel_fs_sfs::format::Geometry::of(sb);
  for (uint64_t b = 0; b < ledger.blocks; ++b) {
    const BlockClaim& claim = ledger.claims[b];
    const bool free = ledger.marked_free[b];
    Role role;
    // System blocks are tested first, so their claims are not consulted. For the rest, claim and
    // free map must agree: unclaimed but marked used is Leaked, claimed but marked free is
    // OutOfPlace.
    if (geometry.is_system_block(b)) {
      role = free ? Role::OutOfPlace : (b == 0 ? Role::SuperBlock : Role::FreeMap);
    } else if (claim.use == BlockUse::None) {
      role = free ? Role::Free : Role::Leaked;
    } else if (free) {
      role = Role::OutOfPlace;
    } else {
      const auto type = types.find(claim.owner);
      role = claimed_role(claim, type == types.end() ? DiskFileType::Invalid : type->second);
    }
    out.roles[b] = role;
  }
  // Runs after the main loop so that Shared replaces whatever role the first claim gave,
  // OutOfPlace included.
  for (const auto& [block, claim] : ledger.repeated) {
    if (block < out.roles.size()) out.roles[block] = Role::Shared;
  }
  // Counted last, so the counts add up to the number of roles.
  for (const Role role : out.roles) ++out.counts[static_cast<size_t>(role)];
  return out;
}

}  // namespace tamblet::map
