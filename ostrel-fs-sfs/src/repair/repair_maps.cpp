// Block maps: what each inode keeps, copies of blocks used twice, and the
// records and index blocks written back.

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "ostrel-fs-sfs/src/repair/repairer.hpp"

namespace ostrel_fs_sfs::repair {

namespace {

constexpr uint64_t DIRECT = structs::DIRECT_COUNT;
constexpr uint64_t PER_BLOCK = structs::ENTRIES_PER_BLOCK;
constexpr uint64_t INDIRECT_END = structs::INDIRECT_END;
constexpr uint64_t MAP_END = structs::DB_INDIRECT_END;
constexpr uint64_t ENTRY = structs::DIR_ENTRY_SIZE;

void decode_ids(const BlockBytes& bytes, std::vector<uint32_t>& ids) {
  ids.resize(PER_BLOCK);
  for (uint64_t k = 0; k < PER_BLOCK; ++k) {
    ids[k] = structs::decode_block_id(std::span(bytes).subspan(4 * k).first<4>());
  }
}

// The size that `kept` content blocks can hold: whole entries for a
// directory.
uint64_t size_for(const Node& node, uint64_t kept) {
  const uint64_t bytes = kept * BLOCK_BYTES;
  return std::min<uint64_t>(node.record.size, node.is_dir() ? bytes / ENTRY * ENTRY : bytes);
}

}  // namespace

void Repairer::take(uint32_t node, uint64_t block, Use use, Slot slot, uint64_t index) {
  Claim& claim = claims_[block];
  if (claim.use == Use::None) {
    claim = {use, node};
    return;
  }
  clones_.push_back({node, slot, index, static_cast<uint32_t>(block)});
}

bool Repairer::take_index(uint32_t n, Slot slot, uint64_t index, uint32_t block, uint64_t used,
                          std::vector<uint32_t>* entries) {
  if (!usable(block) || !present(block, used * structs::BLOCK_ID_SIZE)) return false;
  BlockBytes bytes{};
  if (entries && !read_block(block, bytes)) return false;
  take(n, block, Use::Index, slot, index);
  Node& node = nodes_[n];
  if (slot == Slot::Indirect) node.indirect = block;
  if (slot == Slot::DbIndirect) node.db_indirect = block;
  if (slot == Slot::Second) {
    if (node.second.size() <= index) node.second.resize(index + 1, 0);
    node.second[index] = block;
  }
  if (entries) decode_ids(bytes, *entries);
  return true;
}

void Repairer::walk_map(uint32_t n) {
  const DiskInode record = nodes_[n].record;
  const uint64_t id = nodes_[n].id;
  if (nodes_[n].is_dir() && record.size % ENTRY != 0) {
    const uint64_t whole = record.size / ENTRY * ENTRY;
    act(ActionCode::DirectorySize, format::FaultCode::DirectorySize,
        fmt::format("inode {} ({}): size {} -> {} (whole {}-byte entries)", id, path_of(n),
                    record.size, whole, ENTRY),
        id, std::nullopt, n);
    nodes_[n].record.size = static_cast<uint32_t>(whole);
    nodes_[n].modified = true;
  }
  const uint64_t need = ceil_div(nodes_[n].record.size, BLOCK_BYTES);
  const uint64_t limit = std::min<uint64_t>({record.blocks, need, MAP_END});
  std::vector<uint32_t> indirect, db, second;
  std::string stop;
  format::FaultCode stop_fault = format::FaultCode::BlocksAgainstSize;
  for (uint64_t i = 0; i < limit && stop.empty(); ++i) {
    if (i == DIRECT &&
        !take_index(n, Slot::Indirect, 0, record.indirect, std::min(limit, INDIRECT_END) - DIRECT,
                    &indirect)) {
      stop = "indirect block " + pointer_problem(record.indirect);
      stop_fault = pointer_fault(record.indirect);
      break;
    }
    if (i == INDIRECT_END && !take_index(n, Slot::DbIndirect, 0, record.db_indirect,
                                         std::min(PER_BLOCK, (limit - INDIRECT_END) / PER_BLOCK + 1), &db)) {
      stop = "double-indirect block " + pointer_problem(record.db_indirect);
      stop_fault = pointer_fault(record.db_indirect);
      break;
    }
    if (i >= INDIRECT_END && (i - INDIRECT_END) % PER_BLOCK == 0) {
      const uint64_t j = (i - INDIRECT_END) / PER_BLOCK;
      if (!take_index(n, Slot::Second, j, db[j], std::min(limit - i, PER_BLOCK), &second)) {
        stop = fmt::format("second-level block {} {}", j, pointer_problem(db[j]));
        stop_fault = pointer_fault(db[j]);
        break;
      }
    }
    const uint32_t block = i < DIRECT         ? record.direct[i]
                           : i < INDIRECT_END ? indirect[i - DIRECT]
                                              : second[(i - INDIRECT_END) % PER_BLOCK];
    const uint64_t used = std::min<uint64_t>(BLOCK_BYTES, nodes_[n].record.size - i * BLOCK_BYTES);
    if (!usable(block) || !present(block, used)) {
      stop = fmt::format("content block {} {}", i, pointer_problem(block));
      stop_fault = pointer_fault(block);
      break;
    }
    nodes_[n].content.push_back(block);
    take(n, block, Use::Content, Slot::Content, i);
  }
  const uint64_t kept = nodes_[n].content.size();
  if (!stop.empty() || kept < need) {
    if (stop.empty()) stop = fmt::format("blocks is {}", record.blocks);
    cut_to(n, kept, stop, stop_fault);
  } else if (record.blocks != need) {
    act(ActionCode::BlocksForSize, format::FaultCode::BlocksAgainstSize,
        fmt::format("inode {} ({}): blocks {} -> {} (size {} needs {})", id, path_of(n),
                    record.blocks, need, nodes_[n].record.size, need),
        id, std::nullopt, n);
    nodes_[n].modified = true;
  }
  ensure_index_blocks(n);
}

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
  const DiskInode record = nodes_[n].record;
  const uint64_t kept = nodes_[n].content.size();
  const uint64_t id = nodes_[n].id;
  auto dropped = [&](const char* what, uint32_t block) {
    act(ActionCode::IndexBlock, format::FaultCode::NeedlessIndexBlock,
        fmt::format("inode {} ({}): {} block {} dropped ({} blocks need none)", id, path_of(n),
                    what, block, kept),
        id, block, n);
    nodes_[n].modified = true;
  };
  auto made = [&](const std::string& what) {
    act(ActionCode::IndexBlock, format::FaultCode::MissingIndexBlock,
        fmt::format("inode {} ({}): {} made empty ({} blocks need it)", id, path_of(n), what, kept),
        id, std::nullopt, n);
    nodes_[n].modified = true;
  };
  if (kept < DIRECT) {
    if (record.indirect != 0) dropped("indirect", record.indirect);
  } else if (nodes_[n].indirect == 0 &&
             !take_index(n, Slot::Indirect, 0, record.indirect, 0, nullptr)) {
    made("indirect block");
  }
  if (kept < INDIRECT_END) {
    if (record.db_indirect != 0) dropped("double-indirect", record.db_indirect);
    nodes_[n].second.clear();
    return;
  }
  std::vector<uint32_t> db;
  if (nodes_[n].db_indirect == 0 &&
      !take_index(n, Slot::DbIndirect, 0, record.db_indirect, 1, &db)) {
    made("double-indirect block");
  }
  const uint64_t needed = (kept - INDIRECT_END) / PER_BLOCK + 1;
  nodes_[n].second.resize(needed, 0);
  const uint64_t last = needed - 1;
  if (nodes_[n].second[last] == 0) {
    BlockBytes bytes{};
    const bool have_db = nodes_[n].db_indirect != 0 && read_block(nodes_[n].db_indirect, bytes);
    if (have_db) decode_ids(bytes, db);
    if (!have_db || !take_index(n, Slot::Second, last, db[last], 0, nullptr)) {
      made(fmt::format("second-level block {}", last));
    }
  }
}

uint32_t Repairer::allocate() {
  const uint64_t end = claims_.size();
  for (; alloc_cursor_free_ < end; ++alloc_cursor_free_) {
    const uint64_t b = alloc_cursor_free_;
    if (b >= data_start_ && claims_[b].use == Use::None && marked_free(b)) break;
  }
  uint64_t b = alloc_cursor_free_;
  if (b >= end) {
    for (; alloc_cursor_any_ < end; ++alloc_cursor_any_) {
      const uint64_t c = alloc_cursor_any_;
      if (c >= data_start_ && claims_[c].use == Use::None) break;
    }
    b = alloc_cursor_any_;
  }
  if (b >= end) throw OutOfSpace("no free block is left for the blocks the repair must copy or make");
  claims_[b] = {Use::Made, 0};
  return static_cast<uint32_t>(b);
}

uint32_t Repairer::made_block() {
  const uint32_t block = allocate();
  const BlockBytes zeros{};
  (void)overlay_.write_at(uint64_t{block} * BLOCK_BYTES, zeros);
  return block;
}

void Repairer::apply_clones() {
  for (const CloneRequest& request : clones_) {
    Node& node = nodes_[request.node];
    uint32_t* slot = nullptr;
    std::string what;
    if (request.slot == Slot::Content && request.index < node.content.size()) {
      slot = &node.content[request.index];
      what = fmt::format("content block {}", request.index);
    } else if (request.slot == Slot::Indirect) {
      slot = &node.indirect;
      what = "indirect block";
    } else if (request.slot == Slot::DbIndirect) {
      slot = &node.db_indirect;
      what = "double-indirect block";
    } else if (request.slot == Slot::Second && request.index < node.second.size()) {
      slot = &node.second[request.index];
      what = fmt::format("second-level block {}", request.index);
    }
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
  clones_.clear();
}

void Repairer::write_index(uint32_t block, const uint32_t* ids, uint64_t count) {
  std::vector<uint8_t> bytes(count * 4);
  for (uint64_t k = 0; k < count; ++k) {
    const auto id = structs::encode_block_id(ids[k]);
    std::copy(id.begin(), id.end(), bytes.begin() + static_cast<ptrdiff_t>(4 * k));
  }
  (void)overlay_.write_at(uint64_t{block} * BLOCK_BYTES, bytes);
}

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
    write_index(node.indirect, node.content.data() + DIRECT, std::min(kept, INDIRECT_END) - DIRECT);
  }
  if (kept >= INDIRECT_END) {
    if (node.db_indirect == 0) node.db_indirect = made_block();
    record.db_indirect = node.db_indirect;
    node.second.resize((kept - INDIRECT_END) / PER_BLOCK + 1, 0);
    for (uint64_t j = 0; j < node.second.size(); ++j) {
      if (node.second[j] == 0) node.second[j] = made_block();
      const uint64_t first = INDIRECT_END + j * PER_BLOCK;
      write_index(node.second[j], node.content.data() + first, std::min(kept - first, PER_BLOCK));
    }
    write_index(node.db_indirect, node.second.data(), node.second.size());
  }
  const auto bytes = record.encode();
  (void)overlay_.write_at(uint64_t{node.id} * BLOCK_BYTES, bytes);
}

bool Repairer::each_map_block(const DiskInode& record, const std::function<bool(uint32_t)>& take) {
  const uint64_t count = record.blocks;
  if (count > MAP_END) return false;
  std::vector<uint32_t> indirect, db, second;
  BlockBytes bytes{};
  auto index = [&](uint32_t block, std::vector<uint32_t>& ids) {
    if (!usable(block) || !take(block) || !read_block(block, bytes)) return false;
    decode_ids(bytes, ids);
    return true;
  };
  if (count >= DIRECT && !index(record.indirect, indirect)) return false;
  if (count >= INDIRECT_END && !index(record.db_indirect, db)) return false;
  for (uint64_t i = 0; i < count; ++i) {
    if (i >= INDIRECT_END && (i - INDIRECT_END) % PER_BLOCK == 0 &&
        !index(db[(i - INDIRECT_END) / PER_BLOCK], second)) {
      return false;
    }
    const uint32_t block = i < DIRECT         ? record.direct[i]
                           : i < INDIRECT_END ? indirect[i - DIRECT]
                                              : second[(i - INDIRECT_END) % PER_BLOCK];
    const uint64_t used = std::min<uint64_t>(BLOCK_BYTES, record.size - i * BLOCK_BYTES);
    if (!usable(block) || !present(block, used) || !take(block)) return false;
  }
  if (count >= INDIRECT_END && (count - INDIRECT_END) % PER_BLOCK == 0) {
    return index(db[(count - INDIRECT_END) / PER_BLOCK], second);
  }
  return true;
}

}  // namespace ostrel_fs_sfs::repair
