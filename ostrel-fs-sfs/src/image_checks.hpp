#pragma once
// What numbers and records read from an image must satisfy before the volume
// uses them to size memory, bound a walk, load a record or write a block.
// Images may come from other people's kernels and may be damaged or hostile;
// every check here is cheap (no device access) and says why it failed, as a
// fault of the catalogue.

#include <cstdint>
#include <optional>
#include <string>

#include "ostrel-fs-sfs/src/format/fault.hpp"
#include "ostrel-fs-sfs/src/format/geometry.hpp"
#include "ostrel-fs-sfs/src/format/records.hpp"
#include "ostrel-fs-sfs/src/format/rules.hpp"
#include "ostrel-fs/src/util/bitvec.hpp"

namespace ostrel_fs_sfs::image_checks {

using format::Fault;
using format::Geometry;
using format::is_data_block;

// Why `sb` cannot be mounted, or nothing. A free map larger than the volume
// needs, or a volume too small for its own free map, is refused before any
// of the map is read. A smaller free map is used as far as it goes: the
// blocks it does not describe are no data blocks.
std::optional<Fault> super_block_damage(const structs::SuperBlock& sb);

// Why `id`, taken from a directory entry, cannot name an inode, or nothing:
// block 0, a free-map block, a block beyond the volume or its free map, or a
// block the free map marks free.
std::optional<Fault> inode_number_damage(const Geometry& geometry,
                                         const ostrel_fs::util::BitVec& map, uint64_t id);

// Why the record loaded from block `id` cannot be used, or nothing. `used` is
// the number of blocks the free map marks in use: an inode's content blocks
// and its own block are among them, which bounds every walk over its content
// by what the image really holds. Checked: the root is a directory, the type
// code is one of 1 to 5, `blocks` is ceil(size / 4096), below `used` and
// within what content can have, and the block numbers held in the record
// itself are data blocks in use. Numbers inside indirect blocks are checked
// where they are looked up.
std::optional<Fault> record_damage(const Geometry& geometry, const ostrel_fs::util::BitVec& map,
                                   uint64_t used, uint64_t id, const structs::DiskInode& record);

}  // namespace ostrel_fs_sfs::image_checks
