// Block maps: what each inode keeps, copies of blocks used twice, and the
// records and index blocks written back.

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "ostrel-fs-sfs/src/repair/repairer.hpp"

namespace ostrel_fs_sfs::repair {

namespace {

// The limits count content blocks: slots below DIRECT sit in the record, those up to INDIRECT_END
// in the indirect block, and those up to MAP_END in second-level blocks of PER_BLOCK ids each.
constexpr uint64_t DIRECT = structs::DIRECT_COUNT;
constexpr uint64_t PER_BLOCK = structs::ENTRIES_PER_BLOCK;
constexpr uint64_t INDIRECT_END = structs::INDIRECT_END;
constexpr uint64_t MAP_END = structs::DB_INDIRECT_END;
constexpr uint64_t ENTRY = structs::DIR_ENTRY_SIZE;

// The size that `kept` content blocks can hold: whole entries for a
// directory.
uint64_t size_for(const Node& node, uint64_t kept) {
  const uint64_t bytes = kept * BLOCK_BYTES;
  // The size can shrink but not grow. Rounding down to whole entries drops a directory entry that
  // the last kept block would cut in two.
  return std::min<uint64_t>(node.record.size, node.is_dir() ? bytes / ENTRY * ENTRY : bytes);
}

}  // namespace

// The first user of a block gets the claim. A later one keeps the shared number in its map for now
// and is queued with the role and index that let apply_clones find the slot again. `block` must
// already be known to lie within claims_.
void Repairer::take(uint32_t node, uint64_t block, Use use, format::MapRole role,
                    uint64_t index) {
  Claim& claim = claims_[block];
  if (claim.use == Use::None) {
    claim = {use, node};
    return;
  }
  clones_.push_back({node, role, index, static_cast<uint32_t>(block)});
}

// Claims an index block, notes it in the node and decodes its first ids into `entries`. With no
// entries asked for, the block is not read, so an unreadable one still passes. All checks come
// before take(), so a false return has changed nothing.
bool Repairer::take_index(uint32_t n, const format::MapBlock& index,
                          std::span<uint32_t> entries) {
  const uint32_t block = index.block;
  // Only the ids in use need to be on the device: 5 entries of 4 bytes call for the first 20 bytes
  // of the block.
  if (!usable(block) || !present(block, index.entries * structs::BLOCK_ID_SIZE)) return false;
  BlockBytes bytes{};
  if (!entries.empty() && !read_block(block, bytes)) return false;
  take(n, block, Use::Index, index.role, index.slot);
  Node& node = nodes_[n];
  switch (index.role) {
    case format::MapRole::Indirect: node.indirect = block; break;
    case format::MapRole::DoubleIndirect: node.db_indirect = block; break;
    case format::MapRole::SecondLevel:
      // Slots added by the resize hold 0, which stands for a second-level block not yet taken.
      if (node.second.size() <= index.slot) node.second.resize(index.slot + 1, 0);
      node.second[index.slot] = block;
      break;
    case format::MapRole::Content: break;
  }
  for (uint64_t k = 0; k < entries.size(); ++k) {
    entries[k] = structs::decode_block_id(std::span(bytes).subspan(4 * k).first<4>());
  }
  return true;
}

// The repairer's side of the block-map walk of a reached inode: it keeps
// content blocks in order up to the first that cannot be kept and says why
// it stopped there. An index block the count reaches exactly (nothing below
// it is needed) that cannot be taken is left to ensure_index_blocks.
class Repairer::MapKeeper final : public format::MapVisitor {
 public:
  MapKeeper(Repairer& repairer, uint32_t node, uint64_t limit)
      : repairer_(repairer), node_(node), limit_(limit) {}

  format::MapStep visit(const format::MapBlock& block) override {
    Node& node = repairer_.nodes_[node_];
    if (block.role != format::MapRole::Content) {
      if (repairer_.take_index(node_, block, std::span(entries_).first(block.entries))) {
        return format::MapStep::Go;
      }
      // With all `limit_` content blocks kept, nothing is lost by the failure, so no reason is
      // recorded and walk_map makes no cut on its account.
      if (node.content.size() < limit_) stop_at(index_name(block), block.block);
      return format::MapStep::Stop;
    }
    // The last block is needed only as far as the size reaches: with a size of BLOCK_BYTES + 100,
    // slot 1 must have 100 bytes on the device. The walk stops at the count the size needs, so the
    // subtraction cannot go below zero.
    const uint64_t used = std::min<uint64_t>(BLOCK_BYTES, node.record.size - block.slot * BLOCK_BYTES);
    if (!repairer_.usable(block.block) || !repairer_.present(block.block, used)) {
      stop_at(fmt::format("content block {}", block.slot), block.block);
      return format::MapStep::Stop;
    }
    // Stopping at the first bad block leaves no gaps, so a block's slot is also its position in
    // `content`; the clone request queued next depends on that.
    node.content.push_back(block.block);
    repairer_.take(node_, block.block, Use::Content, format::MapRole::Content, block.slot);
    return format::MapStep::Go;
  }

  // The entries were read when the index block was taken.
  format::MapStep read_entries(const format::MapBlock&, std::span<uint32_t> out) override {
    std::copy_n(entries_.begin(), out.size(), out.begin());
    return format::MapStep::Go;
  }

  // Why the walk stopped before the count, and the fault that is.
  std::string stop;
  // The default stands when no block was refused and the record's count simply ended before the
  // size was covered.
  format::FaultCode stop_fault = format::FaultCode::BlocksAgainstSize;

 private:
  void stop_at(const std::string& what, uint32_t block) {
    stop = what + " " + repairer_.pointer_problem(block);
    stop_fault = repairer_.pointer_fault(block);
  }

  static std::string index_name(const format::MapBlock& block) {
    switch (block.role) {
      case format::MapRole::Indirect: return "indirect block";
      case format::MapRole::DoubleIndirect: return "double-indirect block";
      default: return fmt::format("second-level block {}", block.slot);
    }
  }

  Repairer& repairer_;
  uint32_t node_;
  uint64_t limit_;
  // One buffer serves index blocks of every level, so read_entries has to follow the visit of its
  // own block, before another index block is visited.
  std::array<uint32_t, PER_BLOCK> entries_{};
};

void Repairer::walk_map(uint32_t n) {
  // A copy of the record as found. The node's own size may be trimmed below, while the messages
  // and the count checks still need the old values.
  const DiskInode record = nodes_[n].record;
  const uint64_t id = nodes_[n].id;
  if (nodes_[n].is_dir() && record.size % ENTRY != 0) {
    // Drops a partial last entry: a size of 10 * ENTRY + 7 becomes 10 * ENTRY.
    const uint64_t whole = record.size / ENTRY * ENTRY;
    act(ActionCode::DirectorySize, format::FaultCode::DirectorySize,
        fmt::format("inode {} ({}): size {} -> {} (whole {}-byte entries)", id, path_of(n),
                    record.size, whole, ENTRY),
        id, std::nullopt, n);
    nodes_[n].record.size = static_cast<uint32_t>(whole);
    nodes_[n].modified = true;
  }
  const uint64_t need = format::blocks_for_size(nodes_[n].record.size);
  // With a count of 7 and a size needing 5, the walk covers 5 and only the count is corrected.
  // With a count of 3 and the same size, it covers 3 and the size is cut to match.
  const uint64_t limit = std::min<uint64_t>({record.blocks, need, MAP_END});
  // The walk goes as far as both the count and the size reach.
  DiskInode walked = record;
  walked.blocks = static_cast<uint32_t>(limit);
  MapKeeper keeper(*this, n, limit);
  format::walk_block_map(walked, keeper);
  const uint64_t kept = nodes_[n].content.size();
  if (kept < need) {
    // An empty `stop` means the walk met no bad block, so the low count itself is the reason
    // given.
    cut_to(n, kept, keeper.stop.empty() ? fmt::format("blocks is {}", record.blocks) : keeper.stop,
           keeper.stop_fault);
  } else if (record.blocks != need) {
    act(ActionCode::BlocksForSize, format::FaultCode::BlocksAgainstSize,
        fmt::format("inode {} ({}): blocks {} -> {} (size {} needs {})", id, path_of(n),
                    record.blocks, need, nodes_[n].record.size, need),
        id, std::nullopt, n);
    // The flag is enough here, as write_map sets the count from the length of `content`.
    nodes_[n].modified = true;
  }
  // Comes last because the index blocks needed depend on how many content blocks were finally
  // kept.
  ensure_index_blocks(n);
}

// Adjusts only the size; `content` already ends at `kept`, and write_map derives the count from
// it. The new size is worked out before the old one is overwritten, as the message shows both.
void Repairer::cut_to(uint32_t n, uint64_t kept, const std::string& why,
                      format::FaultCode fault) {
  Node& node = nodes_[n];
  const uint64_t size = size_for(node, kept);
  act(ActionCode::BlockMapCut, fault,
      fmt::format("inode {} ({}): cut to {} block{}, size {} -> {} ({})", node.id, path_of(n),
                  kept, kept == 1 ? "" : "s", node.record.size, size, why),
      node.id, std::nullopt, n);
  node.record.size = static_cast<uint32_t>(size);
  node.modified = true;
}

// Index blocks the kept count needs but the walk did not take (a count that
// ends right at an index block's start) are taken when usable and otherwise
// made empty when written; those it does not need go.
void Repairer::ensure_index_blocks(uint32_t n) {
  using format::MapRole;
  // The record still has the pointers found on disk, while the node's own fields hold only index
  // blocks that were taken. Comparing the two shows what is missing or needless.
  const DiskInode record = nodes_[n].record;
  const uint64_t kept = nodes_[n].content.size();
  const uint64_t id = nodes_[n].id;
  // Reports and flags the node; the pointer itself disappears in write_map, which clears both and
  // sets only those the count calls for.
  auto dropped = [&](const char* what, uint32_t block) {
    act(ActionCode::IndexBlock, format::FaultCode::NeedlessIndexBlock,
        fmt::format("inode {} ({}): {} block {} dropped ({} blocks need none)", id, path_of(n),
                    what, block, kept),
        id, block, n);
    nodes_[n].modified = true;
  };
  // Nothing is allocated yet. The node's field stays 0, and write_map makes a block for it.
  auto made = [&](const std::string& what) {
    act(ActionCode::IndexBlock, format::FaultCode::MissingIndexBlock,
        fmt::format("inode {} ({}): {} made empty ({} blocks need it)", id, path_of(n), what, kept),
        id, std::nullopt, n);
    nodes_[n].modified = true;
  };
  // Exactly DIRECT blocks already call for an indirect block, though it then holds no ids.
  // write_map draws the line at the same place, and the two must agree.
  if (kept < DIRECT) {
    if (record.indirect != 0) dropped("indirect", record.indirect);
  } else if (nodes_[n].indirect == 0 &&
             !take_index(n, {MapRole::Indirect, 0, record.indirect, 0}, {})) {
    made("indirect block");
  }
  if (kept < INDIRECT_END) {
    if (record.db_indirect != 0) dropped("double-indirect", record.db_indirect);
    nodes_[n].second.clear();
    return;
  }
  // Asking for one entry makes take_index read the block, so an unreadable one is refused. The
  // value itself is not used.
  uint32_t first_entry = 0;
  if (nodes_[n].db_indirect == 0 &&
      !take_index(n, {MapRole::DoubleIndirect, 0, record.db_indirect, 1}, std::span(&first_entry, 1))) {
    made("double-indirect block");
  }
  const uint64_t needed = format::second_level_count(kept);
  nodes_[n].second.resize(needed, 0);
  // `needed` must be at least 1 from INDIRECT_END on, or this would wrap around. Only the last
  // second-level block can be missing for a count on a boundary, since the walk took the earlier
  // ones to reach the content below them.
  const uint64_t last = needed - 1;
  if (nodes_[n].second[last] == 0) {
    BlockBytes bytes{};
    const bool have_db = nodes_[n].db_indirect != 0 && read_block(nodes_[n].db_indirect, bytes);
    const uint32_t named =
        have_db ? structs::decode_block_id(std::span(bytes).subspan(4 * last).first<4>()) : 0;
    // No entries are requested, because a block the walk did not need has no kept content below
    // it.
    if (!have_db || !take_index(n, {MapRole::SecondLevel, last, named, 0}, {})) {
      made(fmt::format("second-level block {}", last));
    }
  }
}

// Blocks for copies and new blocks, in order of preference: blocks marked
// free; blocks reached by nothing that belong to no orphan; last, an
// orphan's blocks (the orphan then stays unconnected). Each kind has its own
// cursor, so a repair scans the volume at most once per kind.
uint32_t Repairer::allocate() {
  // The tree walk should be complete by now, since a block whose owner has not been reached looks
  // unclaimed here.
  const uint64_t end = claims_.size();
  auto fits = [&](size_t kind, uint64_t b) {
    // System and claimed blocks are ruled out for every kind; the kinds differ only in which
    // unclaimed blocks they accept.
    if (is_system(b) || claims_[b].use != Use::None) return false;
    if (kind == 0) return marked_free(b);
    return kind == 2 || !orphan_block(b);
  };
  for (size_t kind = 0; kind < alloc_cursors_.size(); ++kind) {
    uint64_t& cursor = alloc_cursors_[kind];
    while (cursor < end && !fits(kind, cursor)) ++cursor;
    // The cursor stays on the block handed out, and the claim makes the next call step past it.
    // Cursors do not move back, so a block released behind one is not offered again by that kind.
    if (cursor < end) {
      // Node 0 is a placeholder; write_entries and apply_clones put in the real owner.
      claims_[cursor] = {Use::Made, 0};
      return static_cast<uint32_t>(cursor);
    }
  }
  // Can be thrown partway through a step, with earlier claims and overlay writes left standing.
  throw OutOfSpace("no free block is left for the blocks the repair must copy or make");
}

// Zeroed because write_index fills only the ids in use; the rest of a new index block must not
// show old data.
uint32_t Repairer::made_block() {
  const uint32_t block = allocate();
  const BlockBytes zeros{};
  (void)overlay_.write_at(uint64_t{block} * BLOCK_BYTES, zeros);
  return block;
}

// Gives every later user of a shared block its own copy; the first keeps the original. A block
// used by three inodes has two requests and gets two copies. Has to run before write_entries and
// write_map, which write to the node's blocks in place.
void Repairer::apply_clones() {
  for (const CloneRequest& request : clones_) {
    Node& node = nodes_[request.node];
    uint32_t* slot = nullptr;
    std::string what;
    using format::MapRole;
    if (request.role == MapRole::Content && request.index < node.content.size()) {
      slot = &node.content[request.index];
      what = fmt::format("content block {}", request.index);
    } else if (request.role == MapRole::Indirect) {
      slot = &node.indirect;
      what = "indirect block";
    } else if (request.role == MapRole::DoubleIndirect) {
      slot = &node.db_indirect;
      what = "double-indirect block";
    } else if (request.role == MapRole::SecondLevel && request.index < node.second.size()) {
      slot = &node.second[request.index];
      what = fmt::format("second-level block {}", request.index);
    }
    // The map may have changed since the request was queued, for instance when second-level blocks
    // were cleared. A slot that is gone or names another block needs no copy.
    if (!slot || *slot != request.block) continue;
    BlockBytes bytes{};
    (void)read_block(request.block, bytes);
    const uint32_t copy = allocate();
    claims_[copy].node = request.node;
    (void)overlay_.write_at(uint64_t{copy} * BLOCK_BYTES, bytes);
    *slot = copy;
    node.modified = true;
    const Claim first = claims_[request.block];
    act(ActionCode::BlockCloned, format::FaultCode::BlockUsedTwice,
        fmt::format("inode {} ({}): {} is block {}, also used by inode {} ({}); copied to block {}",
                    node.id, path_of(request.node), what, request.block, nodes_[first.node].id,
                    path_of(first.node), copy),
        node.id, request.block, request.node);
  }
  // A later call then handles only requests queued since this one.
  clones_.clear();
}

// Writes `count` ids from the start of the block and leaves the rest untouched; a count of 0
// writes no ids.
void Repairer::write_index(uint32_t block, const uint32_t* ids, uint64_t count) {
  std::vector<uint8_t> bytes(count * 4);
  for (uint64_t k = 0; k < count; ++k) {
    const auto id = structs::encode_block_id(ids[k]);
    std::copy(id.begin(), id.end(), bytes.begin() + static_cast<ptrdiff_t>(4 * k));
  }
  (void)overlay_.write_at(uint64_t{block} * BLOCK_BYTES, bytes);
}

// Lays out the final map from `content` and stores the record, including sizes and link counts set
// earlier, so it belongs after those steps. It can allocate, so the free map must be rebuilt later
// still.
void Repairer::write_map(uint32_t n) {
  Node& node = nodes_[n];
  DiskInode& record = node.record;
  const uint64_t kept = node.content.size();
  record.blocks = static_cast<uint32_t>(kept);
  for (uint64_t i = 0; i < DIRECT; ++i) record.direct[i] = i < kept ? node.content[i] : 0;
  record.indirect = 0;
  record.db_indirect = 0;
  if (kept >= DIRECT) {
    if (node.indirect == 0) node.indirect = made_block();
    record.indirect = node.indirect;
    // Limited to the indirect block's share: DIRECT + 5 kept blocks give 5 ids, and exactly DIRECT
    // give none.
    write_index(node.indirect, node.content.data() + DIRECT, std::min(kept, INDIRECT_END) - DIRECT);
  }
  if (kept >= INDIRECT_END) {
    if (node.db_indirect == 0) node.db_indirect = made_block();
    record.db_indirect = node.db_indirect;
    node.second.resize(format::second_level_count(kept), 0);
    for (uint64_t j = 0; j < node.second.size(); ++j) {
      if (node.second[j] == 0) node.second[j] = made_block();
      const uint64_t first = INDIRECT_END + j * PER_BLOCK;
      // With INDIRECT_END + PER_BLOCK + 3 kept blocks, the first second-level block gets PER_BLOCK
      // ids and the next gets 3.
      write_index(node.second[j], node.content.data() + first, std::min(kept - first, PER_BLOCK));
    }
    // Written after the loop, which may have filled in ids of newly made second-level blocks.
    write_index(node.db_indirect, node.second.data(), node.second.size());
  }
  const auto bytes = record.encode();
  (void)overlay_.write_at(uint64_t{node.id} * BLOCK_BYTES, bytes);
}

// The side of the block-map walk that probes an unreached record: every
// block must be usable and accepted by `take`, content blocks on the device
// as far as the size reaches, and index blocks readable.
class Repairer::MapProbe final : public format::MapVisitor {
 public:
  // Keeps references to the record and the callback, so both must outlive the probe.
  MapProbe(Repairer& repairer, const DiskInode& record, const std::function<bool(uint32_t)>& take)
      : repairer_(repairer), record_(record), take_(take) {}

  format::MapStep visit(const format::MapBlock& block) override {
    if (block.role != format::MapRole::Content) {
      // `take_` sees the block before it is read, so a block it accepted can still end the probe.
      // A caller should drop what it gathered when each_map_block reports failure.
      const bool taken = repairer_.usable(block.block) && take_(block.block) &&
                         repairer_.read_block(block.block, bytes_);
      return taken ? format::MapStep::Go : format::MapStep::Stop;
    }
    const uint64_t used = std::min<uint64_t>(BLOCK_BYTES, record_.size - block.slot * BLOCK_BYTES);
    const bool taken = repairer_.usable(block.block) && repairer_.present(block.block, used) &&
                       take_(block.block);
    return taken ? format::MapStep::Go : format::MapStep::Stop;
  }

  // The entries of the index block just read.
  format::MapStep read_entries(const format::MapBlock&, std::span<uint32_t> out) override {
    for (uint64_t k = 0; k < out.size(); ++k) {
      out[k] = structs::decode_block_id(std::span(bytes_).subspan(4 * k).first<4>());
    }
    return format::MapStep::Go;
  }

 private:
  Repairer& repairer_;
  const DiskInode& record_;
  const std::function<bool(uint32_t)>& take_;
  BlockBytes bytes_{};
};

// Tests a record's map without claiming blocks or changing a node, unlike walk_map; what happens
// to each block is up to `take`, which can stop the walk by returning false.
bool Repairer::each_map_block(const DiskInode& record, const std::function<bool(uint32_t)>& take) {
  // A count beyond what the map can address is refused before any block is looked at; exactly
  // MAP_END is still allowed.
  if (record.blocks > MAP_END) return false;
  MapProbe probe(*this, record, take);
  return format::walk_block_map(record, probe);
}

}  // namespace ostrel_fs_sfs::repair
