// Orphans: inodes in use that no entry names (a crash between removing an
// entry and freeing its inode leaves one), named in /lost+found as #INODE.
// SFS keeps no table of inodes, so an orphan is recognised by its record: a
// block marked used that nothing reaches, holding a sound inode record whose
// blocks are equally unreached and marked used.

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "ostrel-fs-sfs/src/repair/repairer.hpp"

namespace ostrel_fs_sfs::repair {

namespace {

constexpr uint64_t ENTRY = structs::DIR_ENTRY_SIZE;
constexpr const char* LOST_FOUND = "lost+found";

DiskDirEntry entry_of(uint32_t id, std::string_view name) {
  DiskDirEntry entry;
  entry.id = id;
  entry.name = *structs::Str256::from_text(name);
  return entry;
}

}  // namespace

bool Repairer::sound_orphan(uint32_t id, DiskInode& record) {
  BlockBytes block{};
  if (claims_[id].use != Use::None || marked_free(id) || !present(id, DiskInode::ENCODED_SIZE) ||
      !read_block(id, block)) {
    return false;
  }
  record = DiskInode::decode(std::span(block).first<DiskInode::ENCODED_SIZE>());
  if (!format::is_known_type(record.file_type) ||
      !format::blocks_match_size(record.blocks, record.size)) {
    return false;
  }
  if (record.file_type == structs::DiskFileType::Dir &&
      (record.size % ENTRY != 0 || record.size < 2 * ENTRY)) {
    return false;
  }
  std::unordered_set<uint32_t> seen{id};
  return each_map_block(record, [&](uint32_t b) {
    return claims_[b].use == Use::None && !marked_free(b) && seen.insert(b).second;
  });
}


void Repairer::connect_orphans() {
  std::vector<uint32_t> orphans;
  std::vector<DiskInode> records;
  for (uint64_t b = geometry_.first_data_block(); b < claims_.size(); ++b) {
    DiskInode record;
    if (claims_[b].use == Use::None && !marked_free(b) && sound_orphan(static_cast<uint32_t>(b), record)) {
      orphans.push_back(static_cast<uint32_t>(b));
      records.push_back(record);
    }
  }
  if (orphans.empty()) return;
  // What the orphans hold is not taken for lost+found while other blocks are left.
  orphan_blocks_.resize(claims_.size());
  for (size_t i = 0; i < orphans.size(); ++i) {
    orphan_blocks_[orphans[i]] = true;
    each_map_block(records[i], [&](uint32_t b) {
      orphan_blocks_[b] = true;
      return true;
    });
  }
  // Orphans that an orphaned directory names come back with its tree.
  std::unordered_set<uint32_t> named;
  for (size_t i = 0; i < orphans.size(); ++i) {
    if (records[i].file_type != structs::DiskFileType::Dir) continue;
    std::vector<uint32_t> content;
    each_map_block(records[i], [&](uint32_t b) { return content.push_back(b), true; });
    // Index blocks come first in the walk; directories this small have none.
    if (records[i].blocks >= structs::DIRECT_COUNT) continue;
    std::vector<uint8_t> bytes;
    BlockBytes block{};
    for (const uint32_t b : content) {
      if (!read_block(b, block)) break;
      bytes.insert(bytes.end(), block.begin(), block.end());
    }
    for (uint64_t k = 2; (k + 1) * ENTRY <= std::min<uint64_t>(bytes.size(), records[i].size); ++k) {
      const auto entry = DiskDirEntry::decode(std::span(bytes).subspan(k * ENTRY).first<ENTRY>());
      if (entry.id != orphans[i]) named.insert(entry.id);
    }
  }
  for (const int round : {0, 1}) {
    for (size_t i = 0; i < orphans.size(); ++i) {
      DiskInode record;
      if (round == 0 && named.contains(orphans[i])) continue;
      if (!sound_orphan(orphans[i], record)) continue;
      const uint32_t lf = lost_found();
      // Making lost+found may have had to take the orphan's own blocks.
      if (!sound_orphan(orphans[i], record)) continue;
      const std::string name = fmt::format("#{}", orphans[i]);
      const auto n = add_node(orphans[i], lf, name);
      if (!n) continue;
      nodes_[*n].name = append_entry(lf, orphans[i], name);
      act(ActionCode::OrphanConnected, format::FaultCode::Leaked,
          fmt::format("inode {}: reached by no entry; named {}", orphans[i], path_of(*n)),
          orphans[i], orphans[i], *n);
      if (nodes_[*n].is_dir()) {
        ++nodes_[lf].subdirs;
        walk_tree(*n);
      } else {
        ++nodes_[*n].entries;
      }
    }
  }
}

uint32_t Repairer::lost_found() {
  if (lost_found_) return *lost_found_;
  std::string name = LOST_FOUND;
  for (int i = 1; root_names_.contains(name); ++i) name = fmt::format("{}.{}", LOST_FOUND, i);
  const uint32_t id = allocate();
  const uint32_t content = allocate();
  const auto n = static_cast<uint32_t>(nodes_.size());
  claims_[id] = {Use::Made, n};
  claims_[content] = {Use::Made, n};
  Node node;
  node.id = id;
  node.record.file_type = structs::DiskFileType::Dir;
  node.record.size = 2 * ENTRY;
  node.record.nlinks = 2;
  node.record.blocks = 1;
  node.parent = 0;
  node.name = name;
  node.content = {content};
  node.dir = {entry_of(id, "."), entry_of(nodes_[0].id, "..")};
  node.modified = node.entries_changed = true;
  nodes_.push_back(std::move(node));
  node_of_[id] = n;
  lost_found_ = n;
  append_entry(0, id, name);
  ++nodes_[0].subdirs;
  act(ActionCode::LostFoundMade, format::FaultCode::Leaked, fmt::format("{}: made (inode {})", path_of(n), id), id, id, n);
  return n;
}

std::string Repairer::append_entry(uint32_t dir, uint32_t id, const std::string& base) {
  Node& node = nodes_[dir];
  if (!node.entries_changed) {
    node.dir = load_entries(dir, node.record.size);
    node.entries_changed = node.modified = true;
  }
  std::string name = base;
  for (int i = 1; std::any_of(node.dir.begin(), node.dir.end(), [&](const DiskDirEntry& e) {
         const auto text = e.name.as_ref();
         return text && *text == name;
       });
       ++i) {
    name = fmt::format("{}.{}", base, i);
  }
  node.dir.push_back(entry_of(id, name));
  if (dir == 0) root_names_.insert(name);
  return name;
}

}  // namespace ostrel_fs_sfs::repair
