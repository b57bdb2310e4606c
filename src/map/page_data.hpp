#pragma once
// The data the page draws, as one JSON document embedded in it. Sizes stay
// small for large images: the roles are one byte per block (base64), the
// owners are runs of consecutive blocks of one inode, and the records and
// the tree are flat arrays.
//
//   image, volume_blocks, blocks (the blocks described), freemap_blocks
//   roles:    base64 of one role code per block (Role)
//   owners:   runs [gap, count, inode, use, index]: blocks start .. start+count-1
//             (start = the previous run's end + gap) hold the first claim of
//             `inode` as `use` (BlockUse) at index, index+1, ...
//   repeated: [block, inode, use, index] per later claim on a claimed block
//   inodes:   [id, type, size, links, blocks, device, indirect, db_indirect,
//             direct...] per inode reached, direct without its trailing zeros;
//             type -1 for a record that could not be read
//   tree:     [parent, inode, name] per node, node 0 the root
//   problems: the checker's messages

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel-fs-sfs/src/check.hpp"
#include "src/map/block_roles.hpp"
#include "src/map/image_tree.hpp"

namespace tamblet::map {

struct MapInput {
  std::string image_name;
  ostrel_fs_sfs::structs::SuperBlock super_block;
  const ostrel_fs_sfs::check::BlockLedger* ledger = nullptr;
  const ostrel_fs_sfs::check::CheckReport* report = nullptr;
  const BlockRoles* roles = nullptr;
  const std::vector<TreeNode>* tree = nullptr;
};

nlohmann::json page_data(const MapInput& input);

// Standard base64 with padding.
std::string base64(const std::vector<uint8_t>& bytes);

}  // namespace tamblet::map
