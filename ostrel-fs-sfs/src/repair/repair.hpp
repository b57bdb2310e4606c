#pragma once
// Repair of a damaged SFS volume, in the manner of `e2fsck -y`: the plan of
// what to change and why, made on an in-memory overlay of the device and
// checked there before anything is written.
//
// `plan_repair` reads the device only. It runs the checker; on a clean or
// unusable volume it stops there. Otherwise it rebuilds what the volume
// should hold from the root down and mends, in this order:
//   - block maps: each inode keeps its content blocks up to the first
//     pointer that is missing, outside the volume, a system block or past
//     the device's end; the size is cut to the blocks kept (said as a cut).
//     Where `blocks` and `size` disagree, `size` wins if the blocks it needs
//     are there, else the file keeps what is there. A block already used by
//     another inode, or earlier by the same one (a pointer cycle), is copied
//     to a free block for the second user. An index block the count needs
//     but that is missing is made empty; one the count does not need goes.
//   - directories: a size that is no whole number of entries is cut to the
//     last whole entry; "." and ".." are set to the directory and the
//     directory that first named it; entries that name no inode (0, outside
//     the volume, a system block, a block marked free, a block another inode
//     uses as content, a record of unknown type), entries with an unusable
//     name (no terminating zero, not UTF-8, empty, holding '/', "." or ".."
//     after the first two, a name repeated in the directory), and a second
//     name of a directory (a second parent or a cycle) are removed;
//   - orphans: a block marked used that nothing reaches and that holds a
//     sound inode record (a known type, `blocks` matching `size`, every block
//     it names usable, marked used and reached by nothing else) is an inode
//     whose entry was lost; it is named /lost+found/#INODE (lost+found is
//     made when missing); orphaned directories keep their trees;
//   - new blocks (copies, lost+found, made index blocks, grown directories)
//     are blocks marked free, else blocks nothing reaches that belong to no
//     orphan, else an orphan's (which then stays unconnected);
//   - link counts: files the entries that name them, directories 2 + their
//     subdirectories;
//   - the free map: rebuilt from what is reached (used blocks marked free are
//     marked used, leaks freed, system blocks marked used, bits beyond the
//     volume cleared), and the super block's count of unused blocks.
// A volume whose super block is not consistent (free-map size, block count),
// whose root cannot be read or is not a directory, or whose free map is not
// on the device, is not mended: its damage is left as it is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel-fs-sfs/src/check.hpp"
#include "ostrel-fs-sfs/src/format/fault.hpp"
#include "ostrel-fs-sfs/src/repair/block_change.hpp"
#include "ostrel-fs/src/dev.hpp"

namespace ostrel_fs_sfs::repair {

// What an action mends.
enum class ActionCode {
  BlockMapCut,       // a pointer outside the volume, into system blocks or missing
  BlocksForSize,     // `blocks` set to what `size` needs
  IndexBlock,        // an index block made, or dropped when not needed
  BlockCloned,       // a block used twice gets a copy for its second user
  DirectorySize,     // a directory size cut to whole entries
  DotEntry,          // "." or ".." set
  EntryRemoved,      // an entry naming no inode, or with an unusable name
  SecondName,        // a second name of a directory removed
  LostFoundMade,     // /lost+found made
  OrphanConnected,   // an inode reached by no entry named in /lost+found
  LinkCount,         // an inode's link count
  FreeMapUsed,       // a block in use marked used
  FreeMapLeak,       // blocks marked used but reached by nothing freed
  FreeMapSystem,     // system blocks marked used
  FreeMapBeyond,     // bits beyond the volume cleared
  UnusedBlocks,      // the super block's count of unused blocks
};

// The stable name of `code` ("link_count", ...), for JSON.
std::string_view code_name(ActionCode code) noexcept;

struct Action {
  ActionCode code;
  // The kind of damage it mends, from the fault catalogue.
  format::FaultCode mends;
  // One line: "inode 12 (/a): link count 3 -> 2", "/tmp/x: entry removed
  // (...)". Names from the image appear as stored; a caller printing the
  // line on a terminal escapes it.
  std::string message;
  std::optional<uint64_t> inode;
  std::optional<uint64_t> block;
  // The path of the file or directory concerned, where it has one.
  std::optional<std::string> path;
};

struct RepairPlan {
  // The check of the volume as found.
  check::CheckReport before;
  std::vector<Action> actions;
  // The blocks the repair replaces, in block order.
  std::vector<BlockChange> changes;
  // The check of the volume as the changes leave it (equal to `before` when
  // nothing is changed).
  check::CheckReport after;
  // Why the actions cannot be carried out at all (no free block for a copy),
  // in which case `changes` is empty.
  std::optional<std::string> refused;

  bool clean() const noexcept { return before.ok(); }
};

RepairPlan plan_repair(ostrel_fs::dev::Device& device);

}  // namespace ostrel_fs_sfs::repair
