#pragma once
// A read-only consistency check of an SFS volume, in the manner of `e2fsck -n`.
//
// `check_volume` reads the device and decodes the on-disk records (`structs`)
// itself. It never builds a `SimpleFileSystem` or an `INodeImpl`: those free
// the blocks of an unlinked inode when released and stop the program on
// damage. It never writes to the device, never stops the program and never
// throws on damage (only on exhausted memory): every inconsistency it meets is
// returned as a `Violation`.
//
// What is checked, starting from the super block and the root directory and
// walking everything reachable through directory entries:
//   - the super block: the magic number, `freemap_blocks` against the number
//     of blocks (one free-map block per 32768 blocks), at least 16 blocks, and
//     `unused_blocks` against the number of set bits of the free map;
//   - the free map: no system block (0, 1 and the free-map blocks) marked
//     free, no bit set beyond the volume's last block, every block that the
//     walk reaches marked used, every block marked used reached by the walk
//     (otherwise it is a leak);
//   - every block number: inside the volume, not a system block, used by one
//     owner only, and lying on the device (a device shorter than the bytes the
//     volume uses);
//   - every inode: a known type code, `blocks` = ceil(`size` / 4096), an
//     indirect block exactly when `blocks` >= 12, a double-indirect block
//     exactly when `blocks` >= 1036, a second-level block for each
//     double-indirect entry in use, and the link count (files: the entries
//     naming them; directories: 2 + their subdirectories, the directories
//     first reached through their entries; not judged for a directory whose
//     entries could not all be read);
//   - every directory: a size that is a whole number of 260-byte entries,
//     entry 0 "." naming the directory and entry 1 ".." naming its parent (the
//     root's parent is itself), and every other entry with a valid name
//     (zero-terminated, UTF-8, non-empty, no '/', not "." or "..", unique in
//     the directory) naming a usable inode; no directory named by two entries
//     and no directory cycle.
// Entries named "." or ".." beyond the first two are reported and not
// followed. An inode of unknown type is reported and its block map accounted
// as a file's.
//
// Cost: time is linear in the bytes of the device the image uses whatever
// the damage, and memory follows the blocks in use, never the block count
// the super block claims. Each block is read at most once (a block already
// claimed by another owner is reported and not followed again), each
// directory is walked once, and runs of like problems (missing content
// blocks, leaked blocks) are reported as one violation naming the first
// block of the run; leaked blocks with only free blocks between them are one
// run too. Who owns which block is kept as runs of blocks with one owner;
// the free map is read block by block at the end and never held whole.
// Violations go to the caller's sink as they are found. (A BlockLedger, when
// asked for, holds a claim and a free-map bit per block of the device.)

// Messages are one line each (names from the image are quoted and escaped,
// so a newline in a name cannot forge a line) and begin with what they are
// about: "super block: ", "free map: ", "block N: ", "blocks N-M: ",
// "inode N: " or "directory N: ". Each carries its code from the fault
// catalogue (format/fault.hpp). The messages, with N, M, K numbers:
//   super block: magic is 0x........, not 0x2f8dbe2b: not an SFS image
//   super block: cannot be read: the device ends at byte K
//   super block: cannot be read: device error
//   super block: N free-map blocks, but M blocks need K
//   super block: N blocks, fewer than the 16 of the smallest volume
//   super block: N unused blocks, but the free map marks M blocks free
//   free map: block N cannot be read: the device ends at byte K   (or: device error)
//   free map: system block N is marked free          (runs: system blocks N-M are ...)
//   free map: K blocks beyond the volume's N blocks are marked free (first: block M)
//   (singular forms where a count is 1: "1 block ... is", "1 entry names it",
//   "1 subdirectory")
//   block N: used by inode M but marked free          (runs: blocks N-M: used ...)
//   block N: marked used but reachable from nothing   (runs: blocks N-M: ... (K blocks))
//   blocks N-M: K of them marked used but reachable from nothing, the others free
//   inode N: record cannot be read: the device ends at byte K   (or: device error)
//   inode N: the root is not a directory (type code K)
//   inode N: unknown type code K
//   inode N: K blocks for size S, which needs M
//   inode N: K blocks, more than a block map can address (1049612)
//   inode N: K blocks but no indirect block           (and: double-indirect)
//   inode N: indirect block M present, but K blocks need none   (and: double-indirect)
//   inode N: double-indirect entry J names no second-level block
//   inode N: <what> is block M, outside the volume of K blocks
//   inode N: <what> is block M, a system block
//   inode N: <what> is block M, beyond the K blocks the free map describes
//   inode N: <what> is block M, already <the record of | content of | an index block of> inode J
//   inode N: <what> is block M, beyond the end of the device at byte K
//   inode N: <what> cannot be read from block M: the device ends at byte K (or: device error)
//   inode N: content block(s) I(-J) ha(s|ve) no block
//   inode N: link count K, but M entries name it
//   directory N: link count K, expected M (2 + J subdirectories)
//   directory N: size S is not a whole number of 260-byte entries
//   directory N: size S is too small for "." and ".."
//   directory N: entry 0 is "NAME", not "."          (and: entry 1 ... not "..")
//   directory N: "." names inode M, not itself
//   directory N: ".." names inode M, not its parent P
//   directory N: entry I has a name with no terminating zero byte
//   directory N: entry I has a name that is not valid UTF-8 ("NAME")
//   directory N: entry I has an empty name
//   directory N: entr(y|ies) I(-J) (is|are) empty (inode 0, no name)
//   directory N: entry I "NAME" holds '/'
//   directory N: entry I is named "NAME", which only entries 0 and 1 may be
//   directory N: entry I "NAME" repeats the name of entry J
//   directory N: entry I "NAME" names inode 0
//   directory N: entry I "NAME" names inode M, outside the volume of K blocks
//   directory N: entry I "NAME" names inode M, a system block
//   directory N: entry I "NAME" names inode M, beyond the K blocks the free map describes
//   directory N: entry I "NAME" names inode M, but block M is already <...> inode J
//   directory N: entry I "NAME" names directory M, which contains it: a directory cycle
//   directory N: entry I "NAME" names directory M, already named in directory J
// where <what> is "content block I", "indirect block", "double-indirect block"
// or "second-level block J". A violation about an entry carries the directory
// as its inode and the block holding the entry's first byte as its block.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel-fs-sfs/src/format/fault.hpp"
#include "ostrel-fs-sfs/src/format/records.hpp"
#include "ostrel-fs/src/dev.hpp"

namespace ostrel_fs_sfs::check {

// One inconsistency: a fault of the catalogue with a one-line message (no
// newline) and the inode and/or the block it is about, where it names one.
using Violation = format::Fault;

struct CheckReport {
  // False when the device holds nothing that can be checked: its super block
  // cannot be read whole or its magic is wrong (not an SFS image). The one
  // violation then says why, and nothing else was looked at.
  bool usable = true;
  // In the order found: super block, the walk from the root, link counts,
  // the free map block by block (a free-map block that cannot be read ends
  // it there), then the counts of the free map against the super block.
  std::vector<Violation> violations;

  bool ok() const noexcept { return usable && violations.empty(); }
};

// What a block is to the inode that claims it.
enum class BlockUse : uint8_t { None, Record, Content, Indirect, DoubleIndirect, SecondLevel };

// One inode's claim on a block: the inode, what the block is to it, and its
// place in the inode's map (the content index for content, J for second-level
// block J, 0 otherwise).
struct BlockClaim {
  uint32_t owner = 0;
  BlockUse use = BlockUse::None;
  uint32_t index = 0;

  bool operator==(const BlockClaim&) const = default;
};

// An inode the walk reached, with its record when the record could be read.
struct LedgerInode {
  uint32_t id = 0;
  std::optional<structs::DiskInode> record;
};

// The check's bookkeeping of who uses each block, for tools that draw or
// mend a volume. It covers the blocks 0 .. blocks - 1 that lie on the device
// or that the free map read from the device describes (never more than the
// super block's count), so its memory follows the device's size.
struct BlockLedger {
  uint64_t blocks = 0;
  // The first claim on each block (use None for a block nothing reached).
  std::vector<BlockClaim> claims;
  // Each block's free-map bit; false where the free map could not be read.
  std::vector<bool> marked_free;
  // Later claims on blocks an earlier claim already holds, in the order met;
  // such blocks are not followed again.
  std::vector<std::pair<uint64_t, BlockClaim>> repeated;
  // Every inode reached, in the order reached (the root first).
  std::vector<LedgerInode> inodes;
};

// Receives each violation as soon as it is found.
using ViolationSink = std::function<void(const Violation&)>;

struct CheckSummary {
  // As in CheckReport.
  bool usable = true;
  // How many violations went to the sink.
  uint64_t violations = 0;

  bool ok() const noexcept { return usable && violations == 0; }
};

// Checks the volume on `device`, handing every violation to `sink` in the
// order of CheckReport as it is found; nothing is held once handed on. Only
// reads; safe on any bytes whatsoever.
// When `ledger` is given it is filled with the block-owner bookkeeping (left
// empty when the image is not usable).
CheckSummary check_volume(ostrel_fs::dev::Device& device, const ViolationSink& sink,
                          BlockLedger* ledger = nullptr);

// The same, with every violation collected.
CheckReport check_volume(ostrel_fs::dev::Device& device, BlockLedger* ledger = nullptr);

}  // namespace ostrel_fs_sfs::check
