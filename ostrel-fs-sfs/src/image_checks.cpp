/*
 * Turns numbers taken from an image into either nothing or a Fault naming the inode, the block and
 * the reason. The checks build on one another: the super block's geometry is judged first, then an
 * inode number against that geometry and the free map, then the record loaded from that block.
 * Each check returns the first problem it meets. The block numbers held in a record go through the
 * block-map walk, with a visitor that stops at the first bad one.
 */
#include "ostrel-fs-sfs/src/image_checks.hpp"

#include <fmt/format.h>

#include "ostrel-fs-sfs/src/format/block_map_walk.hpp"

namespace ostrel_fs_sfs::image_checks {

namespace {

using format::FaultCode;

Fault fault(FaultCode code, std::optional<uint64_t> inode, std::optional<uint64_t> block,
            std::string message) {
  return Fault{std::move(message), inode, block, code, std::nullopt};
}

// Why `block` is no data block: zero (`missing`), a system block, or beyond
// the volume or its free map.
FaultCode not_data_code(const Geometry& geometry, uint64_t block, FaultCode missing) {
  // Zero is tested first because it also lies below the first data block and would otherwise be
  // reported as a system block.
  if (block == 0) return missing;
  return block < geometry.first_data_block() ? FaultCode::SystemBlockUsed
                                             : FaultCode::BlockOutsideVolume;
}

// The position is tested before the free map, so the bit is looked up only for a block inside the
// described range. A set bit means free, which is damage for a block an inode names.
std::optional<Fault> pointer_damage(const Geometry& geometry, const ostrel_fs::util::BitVec& map,
                                    uint64_t id, const format::MapBlock& pointer,
                                    std::string_view what) {
  const uint64_t block = pointer.block;
  if (!is_data_block(geometry, block)) {
    const FaultCode missing = pointer.role == format::MapRole::Content
                                  ? FaultCode::MissingBlock
                                  : FaultCode::MissingIndexBlock;
    return fault(not_data_code(geometry, block, missing), id, block,
                 fmt::format("inode {} names block {} as its {}, which is not a data block", id,
                             block, what));
  }
  if (map.get(block)) {
    return fault(FaultCode::UsedButFree, id, block,
                 fmt::format("inode {} names block {} as its {}, which is marked free", id, block,
                             what));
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

  // Skip keeps the walk from going down into an index block, so only numbers held in the record
  // are judged.
  format::MapStep visit(const format::MapBlock& block) override {
    damage = pointer_damage(geometry_, map_, id_, block, what(block.role));
    return damage ? format::MapStep::Stop : format::MapStep::Skip;
  }
  format::MapStep read_entries(const format::MapBlock&, std::span<uint32_t>) override {
    return format::MapStep::Skip;
  }

  std::optional<Fault> damage;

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

std::optional<Fault> super_block_damage(const structs::SuperBlock& sb) {
  const Geometry geometry = Geometry::of(sb);
  if (geometry.freemap_blocks > format::freemap_blocks_for(geometry.blocks)) {
    return fault(FaultCode::FreeMapSize, std::nullopt, 0,
                 fmt::format("{} free-map blocks for a volume of {} blocks",
                             geometry.freemap_blocks, geometry.blocks));
  }
  // With 1 free-map block the first data block is 3, so a volume of 2 blocks is refused here and
  // one of 3 gets past this test.
  if (geometry.blocks < geometry.first_data_block()) {
    return fault(FaultCode::FreeMapSize, std::nullopt, 0,
                 fmt::format("a volume of {} blocks cannot hold {} free-map blocks",
                             geometry.blocks, geometry.freemap_blocks));
  }
  return std::nullopt;
}

std::optional<Fault> inode_number_damage(const Geometry& geometry,
                                         const ostrel_fs::util::BitVec& map, uint64_t id) {
  // The root lies in block 1, a system block, so it is exempt here. It is then the only number the
  // next test can still catch.
  if (id != structs::ROOT_INODE_ID && !is_data_block(geometry, id)) {
    return fault(FaultCode::BadInodeNumber, id, id,
                 fmt::format("inode number {} is not a data block of the volume", id));
  }
  if (id >= geometry.end_block()) {
    return fault(FaultCode::BadInodeNumber, id, id,
                 fmt::format("inode number {} lies beyond the volume", id));
  }
  if (map.get(id)) {
    return fault(FaultCode::UsedButFree, id, id, fmt::format("inode {} lies in a free block", id));
  }
  return std::nullopt;
}

std::optional<Fault> record_damage(const Geometry& geometry, const ostrel_fs::util::BitVec& map,
                                   uint64_t used, uint64_t id, const structs::DiskInode& record) {
  const auto code = static_cast<uint16_t>(record.file_type);
  // The root comes first so that a wrong type there, an unknown code included, is reported as
  // RootNotDirectory.
  if (id == structs::ROOT_INODE_ID && record.file_type != structs::DiskFileType::Dir) {
    return fault(FaultCode::RootNotDirectory, id, std::nullopt,
                 fmt::format("inode {}: the root is not a directory (type code {})", id, code));
  }
  if (!format::is_known_type(code)) {
    return fault(FaultCode::UnknownType, id, std::nullopt,
                 fmt::format("inode {} has the unknown type code {}", id, code));
  }
  const uint64_t blocks = record.blocks;
  // A size of 4097 needs 2 blocks, a size of 0 needs none.
  if (!format::blocks_match_size(blocks, record.size)) {
    return fault(FaultCode::BlocksAgainstSize, id, std::nullopt,
                 fmt::format("inode {} has {} blocks, but its size {} needs {}", id, blocks,
                             record.size, format::blocks_for_size(record.size)));
  }
  if (blocks > format::MAX_CONTENT_BLOCKS) {
    return fault(FaultCode::TooManyBlocks, id, std::nullopt,
                 fmt::format("inode {} has {} blocks, more than any content can have", id, blocks));
  }
  // The inode's own block is in use too, so n content blocks need at least n + 1 used ones: with
  // 10 in use, 9 blocks pass and 10 are refused.
  if (blocks >= used) {
    return fault(FaultCode::TooManyBlocks, id, std::nullopt,
                 fmt::format("inode {} has {} blocks, but only {} blocks are in use", id, blocks,
                             used));
  }
  // A growth to 12 blocks already takes the indirect block, and one to 1036
  // blocks the double-indirect block.
  RecordPointers pointers(geometry, map, id);
  // The outcome is taken from pointers.damage, which holds the first bad pointer or nothing. The
  // tests above have already bounded `blocks`.
  format::walk_block_map(record, pointers);
  if (pointers.damage) return pointers.damage;
  return std::nullopt;
}

}  // namespace ostrel_fs_sfs::image_checks
