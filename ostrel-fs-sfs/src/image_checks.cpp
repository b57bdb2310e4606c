#include "ostrel-fs-sfs/src/image_checks.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ostrel_fs_sfs::image_checks {

using structs::BITS_PER_BLOCK;
using structs::BLOCK_SIZE;
using structs::DIRECT_COUNT;
using structs::INDIRECT_END;

namespace {
uint64_t ceil_div(uint64_t value, uint64_t unit) { return value / unit + (value % unit != 0); }

std::optional<std::string> pointer_damage(const Geometry& geometry,
                                          const ostrel_fs::util::BitVec& map, uint64_t id,
                                          std::string_view what, uint64_t block) {
  if (!is_data_block(geometry, block)) {
    return fmt::format("inode {} names block {} as its {}, which is not a data block", id, block,
                       what);
  }
  if (map.get(block)) {
    return fmt::format("inode {} names block {} as its {}, which is marked free", id, block, what);
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::string> super_block_damage(const structs::SuperBlock& sb) {
  const Geometry geometry = Geometry::of(sb);
  if (geometry.freemap_blocks > ceil_div(geometry.blocks, BITS_PER_BLOCK)) {
    return fmt::format("{} free-map blocks for a volume of {} blocks", geometry.freemap_blocks,
                       geometry.blocks);
  }
  if (geometry.blocks < geometry.first_data_block()) {
    return fmt::format("a volume of {} blocks cannot hold {} free-map blocks", geometry.blocks,
                       geometry.freemap_blocks);
  }
  return std::nullopt;
}

std::optional<std::string> inode_number_damage(const Geometry& geometry,
                                               const ostrel_fs::util::BitVec& map, uint64_t id) {
  if (id != structs::ROOT_INODE_ID && !is_data_block(geometry, id)) {
    return fmt::format("inode number {} is not a data block of the volume", id);
  }
  if (id >= geometry.end_block()) {
    return fmt::format("inode number {} lies beyond the volume", id);
  }
  if (map.get(id)) return fmt::format("inode {} lies in a free block", id);
  return std::nullopt;
}

std::optional<std::string> record_damage(const Geometry& geometry,
                                         const ostrel_fs::util::BitVec& map, uint64_t used,
                                         uint64_t id, const structs::DiskInode& record) {
  const auto code = static_cast<uint16_t>(record.file_type);
  if (id != structs::ROOT_INODE_ID && (code < 1 || code > 5)) {
    return fmt::format("inode {} has the unknown type code {}", id, code);
  }
  const uint64_t blocks = record.blocks;
  // Fewer blocks than `size` needs is allowed: the content then ends where
  // the blocks end, and every walk over it stops there.
  if (blocks > ceil_div(structs::MAX_FILE_SIZE, BLOCK_SIZE)) {
    return fmt::format("inode {} has {} blocks, more than any content can have", id, blocks);
  }
  if (blocks >= used) {
    return fmt::format("inode {} has {} blocks, but only {} blocks are in use", id, blocks, used);
  }
  // A growth to 12 blocks already takes the indirect block, and one to 1036
  // blocks the double-indirect block.
  for (uint64_t i = 0; i < std::min(blocks, DIRECT_COUNT); ++i) {
    if (auto bad = pointer_damage(geometry, map, id, "content block", record.direct[i])) return bad;
  }
  if (blocks >= DIRECT_COUNT) {
    if (auto bad = pointer_damage(geometry, map, id, "indirect block", record.indirect)) return bad;
  }
  if (blocks >= INDIRECT_END) {
    if (auto bad = pointer_damage(geometry, map, id, "double-indirect block", record.db_indirect)) {
      return bad;
    }
  }
  return std::nullopt;
}

}  // namespace ostrel_fs_sfs::image_checks
