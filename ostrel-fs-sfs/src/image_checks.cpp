#include "ostrel-fs-sfs/src/image_checks.hpp"

#include <fmt/format.h>

#include "ostrel-fs-sfs/src/format/block_map_walk.hpp"

namespace ostrel_fs_sfs::image_checks {

namespace {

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

// The block numbers the record itself holds (the direct slots in use, the
// indirect and the double-indirect block), checked without reading the index
// blocks; the first problem ends the walk.
class RecordPointers final : public format::MapVisitor {
 public:
  RecordPointers(const Geometry& geometry, const ostrel_fs::util::BitVec& map, uint64_t id)
      : geometry_(geometry), map_(map), id_(id) {}

  format::MapStep visit(const format::MapBlock& block) override {
    damage = pointer_damage(geometry_, map_, id_, what(block.role), block.block);
    return damage ? format::MapStep::Stop : format::MapStep::Skip;
  }
  format::MapStep read_entries(const format::MapBlock&, std::span<uint32_t>) override {
    return format::MapStep::Skip;
  }

  std::optional<std::string> damage;

 private:
  static std::string_view what(format::MapRole role) {
    switch (role) {
      case format::MapRole::Content: return "content block";
      case format::MapRole::Indirect: return "indirect block";
      default: return "double-indirect block";
    }
  }

  const Geometry& geometry_;
  const ostrel_fs::util::BitVec& map_;
  uint64_t id_;
};
}  // namespace

std::optional<std::string> super_block_damage(const structs::SuperBlock& sb) {
  const Geometry geometry = Geometry::of(sb);
  if (geometry.freemap_blocks > format::freemap_blocks_for(geometry.blocks)) {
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
  if (id != structs::ROOT_INODE_ID && !format::is_known_type(code)) {
    return fmt::format("inode {} has the unknown type code {}", id, code);
  }
  const uint64_t blocks = record.blocks;
  // Fewer blocks than `size` needs is allowed: the content then ends where
  // the blocks end, and every walk over it stops there.
  if (blocks > format::MAX_CONTENT_BLOCKS) {
    return fmt::format("inode {} has {} blocks, more than any content can have", id, blocks);
  }
  if (blocks >= used) {
    return fmt::format("inode {} has {} blocks, but only {} blocks are in use", id, blocks, used);
  }
  // A growth to 12 blocks already takes the indirect block, and one to 1036
  // blocks the double-indirect block.
  RecordPointers pointers(geometry, map, id);
  format::walk_block_map(record, pointers);
  if (pointers.damage) return pointers.damage;
  return std::nullopt;
}

}  // namespace ostrel_fs_sfs::image_checks
