#pragma once
// The repairer's model of a volume, private to the repair code: every inode
// reached from the root (and from /lost+found), the blocks each keeps, and
// who uses each block. The pieces of the repair work on it in turn:
// repair_maps.cpp (block maps), repair_dirs.cpp (the tree and its entries),
// repair_orphans.cpp (lost+found), repair_free_map.cpp (free map, super
// block), repair.cpp (the order and the final check).

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ostrel-fs-sfs/src/format/block_map_walk.hpp"
#include "ostrel-fs-sfs/src/format/geometry.hpp"
#include "ostrel-fs-sfs/src/format/rules.hpp"
#include "ostrel-fs-sfs/src/format/tree_walk.hpp"
#include "ostrel-fs-sfs/src/repair/overlay_device.hpp"
#include "ostrel-fs-sfs/src/repair/repair.hpp"
#include "ostrel-fs-sfs/src/structs.hpp"

namespace ostrel_fs_sfs::repair {

using structs::DiskDirEntry;
using structs::DiskInode;

// No free block was left for a copy or a new block.
struct OutOfSpace : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Use : uint8_t { None, Record, Content, Index, Made };

struct Claim {
  Use use = Use::None;
  uint32_t node = 0;  // index into Repairer::nodes_
};

// A block pointer of an inode whose block another user took first: the
// block is copied for this one.
struct CloneRequest {
  uint32_t node;
  format::MapRole role;
  uint64_t index;  // content index, or second-level number
  uint32_t block;  // the block to copy
};

// One inode reached by the walk.
struct Node {
  uint32_t id = 0;
  DiskInode record;           // as it is to be written
  uint32_t parent = 0;        // node that first named it (the root: itself)
  std::string name;           // its name there
  std::vector<uint32_t> content;  // content blocks kept, in order
  uint32_t indirect = 0;
  uint32_t db_indirect = 0;
  std::vector<uint32_t> second;   // second-level blocks kept
  uint32_t entries = 0;           // kept entries naming it ("." and ".." not counted)
  uint32_t subdirs = 0;           // directories first reached through it
  bool modified = false;          // the record or its index blocks are to be written
  bool entries_changed = false;   // its entries are to be written
  std::vector<DiskDirEntry> dir;  // entries of a directory whose entries change

  bool is_dir() const { return record.file_type == structs::DiskFileType::Dir; }
};

class Repairer {
 public:
  explicit Repairer(ostrel_fs::dev::Device& device) : device_(device), overlay_(device) {}

  // Fills `plan` with the actions and changes; false when the volume is one
  // that is not mended (see repair.hpp).
  bool run(RepairPlan& plan);
  std::vector<BlockChange> changes() const { return overlay_.changes(); }
  check::CheckReport check_after() { return check::check_volume(overlay_); }

 private:
  // --- geometry and reading (repair.cpp) ---
  bool load_geometry();
  // A block that may be named: a data block of the volume. Blocks beyond
  // the device's end are usable (the image file grows when they are written)
  // up to a margin past it; `present` says whether bytes of one are there.
  bool usable(uint64_t block) const {
    return format::is_data_block(geometry_, block) && block < claims_.size();
  }
  // Whether the first `bytes` bytes of `block` lie on the device.
  bool present(uint64_t block, uint64_t bytes) const {
    return bytes == 0 || block * BLOCK_BYTES + bytes <= end_;
  }
  // Below the data area: the super block, the root's record, the free map.
  bool is_system(uint64_t block) const { return block < geometry_.first_data_block(); }
  bool marked_free(uint64_t block) const;
  bool read_block(uint64_t block, BlockBytes& out);
  std::string path_of(uint32_t node) const;
  void act(ActionCode code, format::FaultCode mends, std::string message, std::optional<uint64_t> inode,
           std::optional<uint64_t> block, std::optional<uint32_t> node = std::nullopt);
  std::string pointer_problem(uint64_t block) const;
  format::FaultCode pointer_fault(uint64_t block) const;

  // --- block maps (repair_maps.cpp) ---
  class MapKeeper;
  class MapProbe;
  // Takes `block` for `node` in role `use`; a block taken before is queued
  // for a copy.
  void take(uint32_t node, uint64_t block, Use use, format::MapRole role, uint64_t index);
  void walk_map(uint32_t node);
  // Takes index block `index` for `node` when it is usable and its first
  // `index.entries` entries are on the device; those entries are read into
  // `entries` (as many as it holds, none when it is empty).
  bool take_index(uint32_t node, const format::MapBlock& index, std::span<uint32_t> entries);
  void ensure_index_blocks(uint32_t node);
  void cut_to(uint32_t node, uint64_t kept, const std::string& why, format::FaultCode fault);
  void apply_clones();
  uint32_t allocate();
  void write_map(uint32_t node);
  void write_index(uint32_t block, const uint32_t* ids, uint64_t count);
  uint32_t made_block();
  // Every block `record` names, in the order of the block-map walk, while
  // `take` returns true; false when a pointer is unusable or an index block
  // cannot be read.
  bool each_map_block(const DiskInode& record, const std::function<bool(uint32_t)>& take);

  // --- the tree (repair_dirs.cpp) ---
  std::optional<uint32_t> visit(uint32_t dir, const DiskDirEntry& entry, uint64_t k);
  std::optional<uint32_t> add_node(uint32_t id, uint32_t parent, const std::string& name);
  void walk_tree(uint32_t start);
  std::vector<uint32_t> read_entries(uint32_t dir);
  std::vector<DiskDirEntry> load_entries(uint32_t dir, uint64_t size);
  std::optional<uint32_t> remove_entry(uint32_t dir, const std::string& label,
                                       const std::string& why, format::FaultCode fault,
                                       ActionCode code = ActionCode::EntryRemoved);
  struct Problem {
    std::string why;
    format::FaultCode fault;
  };
  // What keeps entry `k` (2 or later) of a directory from staying: its name
  // breaks a rule of names, or repeats a name kept before.
  std::optional<Problem> name_problem(const DiskDirEntry& entry, uint64_t k,
                                      std::unordered_map<std::string, uint64_t>& names) const;
  void fix_dots(uint32_t dir, std::vector<DiskDirEntry>& entries);
  void write_entries(uint32_t dir);
  void fix_link_counts();

  // --- orphans (repair_orphans.cpp) ---
  void connect_orphans();
  bool orphan_block(uint64_t block) const {
    return block < orphan_blocks_.size() && orphan_blocks_[block];
  }
  bool sound_orphan(uint32_t id, DiskInode& record);
  uint32_t lost_found();
  std::string append_entry(uint32_t dir, uint32_t id, const std::string& base);

  // --- free map and super block (repair_free_map.cpp) ---
  void rebuild_free_map();
  void report_free_map_run(int kind, uint64_t first, uint64_t last);

  ostrel_fs::dev::Device& device_;
  OverlayDevice overlay_;
  RepairPlan* plan_ = nullptr;

  structs::SuperBlock sb_;
  format::Geometry geometry_;
  uint64_t blocks_ = 0;
  uint64_t end_ = 0;  // the device's end in bytes, at most the volume's
  std::vector<uint8_t> map_;  // the free map as read

  std::vector<Claim> claims_;  // per block below min(blocks, device blocks)
  std::vector<Node> nodes_;
  std::unordered_map<uint32_t, uint32_t> node_of_;  // inode id -> node
  // The walk of the directories, by node: which are met, which on the path.
  struct DirFrame {
    std::vector<uint32_t> subdirs;  // directories first reached through it
    size_t next = 0;                // the next of them to walk
  };
  format::TreeWalk<DirFrame> tree_;
  std::vector<CloneRequest> clones_;
  // Where allocate() looks next for each kind of block it takes.
  std::array<uint64_t, 3> alloc_cursors_{};
  // The records and blocks of the orphans found, which allocate() takes last.
  std::vector<bool> orphan_blocks_;
  std::optional<uint32_t> lost_found_;
  std::unordered_set<std::string> root_names_;  // names kept in the root
};

}  // namespace ostrel_fs_sfs::repair
