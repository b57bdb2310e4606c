// The order of the repair, the volume's geometry and the final check on the
// overlay (see repair.hpp for the rules and repairer.hpp for the model).

#include <fmt/format.h>

#include <algorithm>

#include "ostrel-fs-sfs/src/repair/repairer.hpp"

namespace ostrel_fs_sfs::repair {

namespace {

constexpr uint64_t ROOT = structs::ROOT_INODE_ID;

// Loops because one read may return fewer bytes than asked. An error and an early end both give
// false, and an empty buffer gives true without a read.
bool read_exact(ostrel_fs::dev::Device& device, uint64_t offset, std::span<uint8_t> buf) {
  uint64_t got = 0;
  while (got < buf.size()) {
    const auto n = device.read_at(offset + got, buf.subspan(got));
    if (!n || *n == 0) return false;
    got += *n;
  }
  return true;
}

// Blocks past the device's end that a repair may take for copies and new
// blocks (the image file grows to hold them).
constexpr uint64_t SPARE_BLOCKS = 65536;

bool byte_present(ostrel_fs::dev::Device& device, uint64_t offset) {
  uint8_t byte = 0;
  return read_exact(device, offset, std::span(&byte, 1));
}

// The offset of the device's end, at most `limit`: a binary search.
uint64_t device_end(ostrel_fs::dev::Device& device, uint64_t limit) {
  // The zero test comes first so that `limit - 1` cannot wrap. A device that reaches the limit
  // costs a single one-byte read.
  if (limit == 0 || byte_present(device, limit - 1)) return limit;
  uint64_t lo = 0, hi = limit - 1;  // bytes below lo present, byte hi not
  while (lo < hi) {
    // With limit 8 and 5 bytes present, the range goes 0..7, then 4..7 (byte 3 present), 4..5
    // (byte 5 absent), 5..5, and the end is 5.
    const uint64_t mid = lo + (hi - lo) / 2;
    if (byte_present(device, mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

std::string_view code_name(ActionCode code) noexcept {
  switch (code) {
    case ActionCode::BlockMapCut: return "block_map_cut";
    case ActionCode::BlocksForSize: return "blocks_for_size";
    case ActionCode::IndexBlock: return "index_block";
    case ActionCode::BlockCloned: return "block_cloned";
    case ActionCode::DirectorySize: return "directory_size";
    case ActionCode::DotEntry: return "dot_entry";
    case ActionCode::EntryRemoved: return "entry_removed";
    case ActionCode::SecondName: return "second_name";
    case ActionCode::LostFoundMade: return "lost_found_made";
    case ActionCode::OrphanConnected: return "orphan_connected";
    case ActionCode::LinkCount: return "link_count";
    case ActionCode::FreeMapUsed: return "free_map_used";
    case ActionCode::FreeMapLeak: return "free_map_leak";
    case ActionCode::FreeMapSystem: return "free_map_system";
    case ActionCode::FreeMapBeyond: return "free_map_beyond";
    case ActionCode::UnusedBlocks: return "unused_blocks";
  }
  // Reached only by a value that is none of the enumerators.
  return "unknown";
}

// Fills the state the other steps rely on, so it has to succeed before any of them run. The block
// count and free-map size are checked against each other before either is used to size a buffer.
bool Repairer::load_geometry() {
  std::array<uint8_t, structs::SuperBlock::ENCODED_SIZE> super{};
  if (!read_exact(device_, 0, super)) return false;
  sb_ = structs::SuperBlock::decode(super);
  geometry_ = format::Geometry::of(sb_);
  blocks_ = sb_.blocks;
  if (blocks_ < structs::MIN_BLOCKS || geometry_.freemap_blocks != format::freemap_blocks_for(blocks_)) {
    return false;
  }
  end_ = device_end(device_, blocks_ * BLOCK_BYTES);
  // A free map that is not on the device is not read (nor its room taken).
  if (end_ < geometry_.first_data_block() * BLOCK_BYTES) return false;
  map_.resize(geometry_.freemap_blocks * BLOCK_BYTES);
  if (!read_exact(device_, structs::FREE_MAP_START * BLOCK_BYTES, map_)) return false;
  // Sized by the device as well as by the super block's count, so a huge count on a short image
  // does not allocate for it. A partial last block counts as one: a device of 100.5 blocks in a
  // volume of 1,000,000 gives 101 + 65536 = 65637 entries.
  claims_.resize(std::min(blocks_, format::ceil_div(end_, BLOCK_BYTES) + SPARE_BLOCKS));
  return true;
}

// A set bit means free, lowest bit first: block 19 is bit 3 of byte 2. Blocks past the map count
// as not free.
bool Repairer::marked_free(uint64_t block) const {
  return block / 8 < map_.size() && ((map_[block / 8] >> (block % 8)) & 1) != 0;
}

// Bytes past the device's end read as zeros.
bool Repairer::read_block(uint64_t block, BlockBytes& out) {
  out.fill(0);
  uint64_t got = 0;
  while (got < BLOCK_BYTES) {
    // Reads through the overlay, so blocks already changed by the repair are seen in their new
    // state. Only a read error gives false.
    const auto n = overlay_.read_at(block * BLOCK_BYTES + got, std::span(out).subspan(got));
    if (!n) return false;
    if (*n == 0) break;
    got += *n;
  }
  return true;
}

std::string Repairer::path_of(uint32_t node) const {
  std::vector<const std::string*> names;
  // Climbs from the node to the root, which is node 0 and adds no name. The bound on the number of
  // names ends the climb even if the parent links form a cycle.
  for (uint32_t at = node; at != 0 && names.size() <= nodes_.size(); at = nodes_[at].parent) {
    names.push_back(&nodes_[at].name);
  }
  if (names.empty()) return "/";
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + **it;
  return path;
}

// The last case is reached by elimination, so this is meant for a pointer already found unusable;
// a good block would be reported as beyond the device.
std::string Repairer::pointer_problem(uint64_t block) const {
  if (block == 0) return "has no block";
  if (block >= blocks_) return fmt::format("is block {}, outside the volume", block);
  if (is_system(block)) return fmt::format("is block {}, a system block", block);
  return fmt::format("is block {}, beyond the end of the device", block);
}

// Tests in the same order as pointer_problem, so the fault code and the message for one pointer
// agree.
format::FaultCode Repairer::pointer_fault(uint64_t block) const {
  if (block == 0) return format::FaultCode::MissingBlock;
  if (block >= blocks_) return format::FaultCode::BlockOutsideVolume;
  if (is_system(block)) return format::FaultCode::SystemBlockUsed;
  return format::FaultCode::BlockBeyondDevice;
}

void Repairer::act(ActionCode code, format::FaultCode mends, std::string message, std::optional<uint64_t> inode,
                   std::optional<uint64_t> block, std::optional<uint32_t> node) {
  std::optional<std::string> path;
  // The path is built now, from the parents and names as they stand at this call; later changes to
  // the tree do not alter an action already recorded. `plan_` must have been set by run.
  if (node) path = path_of(*node);
  plan_->actions.push_back({code, mends, std::move(message), inode, block, std::move(path)});
}

// The order matters: orphans can only be told once the walk from the root has shown what is
// reached, and link counts depend on the entries that both leave. False means the volume is not
// mended.
bool Repairer::run(RepairPlan& plan) {
  plan_ = &plan;
  if (!load_geometry()) return false;
  // Node 0 is the root, the parent of itself.
  if (!add_node(ROOT, 0, "")) return false;
  // Checked before the walk, since everything after it hangs off the root as a directory.
  if (!nodes_[0].is_dir()) return false;
  walk_tree(0);
  connect_orphans();
  apply_clones();
  fix_link_counts();
  for (uint32_t n = 0; n < nodes_.size(); ++n) {
    if (nodes_[n].entries_changed) write_entries(n);
  }
  for (uint32_t n = 0; n < nodes_.size(); ++n) {
    if (nodes_[n].modified) write_map(n);
  }
  // Last, because the steps before it may take new blocks, and the map has to reflect the final
  // set in use.
  rebuild_free_map();
  return true;
}

RepairPlan plan_repair(ostrel_fs::dev::Device& device) {
  RepairPlan plan;
  plan.before = check::check_volume(device);
  // Every early return below leaves `after` equal to `before`, which is right because no changes
  // are handed out on those paths.
  plan.after = plan.before;
  if (!plan.before.usable || plan.before.ok()) return plan;
  Repairer repairer(device);
  try {
    if (!repairer.run(plan)) {
      plan.actions.clear();
      return plan;
    }
  } catch (const OutOfSpace& e) {
    // The actions recorded so far stay in the plan beside the reason, while `changes` stays empty,
    // so nothing half-made can be written.
    plan.refused = e.what();
    return plan;
  }
  // Taken from the overlay after the whole run, so a block changed by several steps appears once,
  // with its final bytes.
  plan.changes = repairer.changes();
  if (plan.changes.empty()) return plan;
  plan.after = repairer.check_after();
  return plan;
}

}  // namespace ostrel_fs_sfs::repair
