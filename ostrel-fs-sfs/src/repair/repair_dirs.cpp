// The tree: directories walked from the root, their "." and ".." set, the
// entries that name no usable inode removed, and the link counts.

#include <fmt/format.h>

#include <algorithm>

#include "ostrel-fs-sfs/src/repair/repairer.hpp"

namespace ostrel_fs_sfs::repair {

namespace {

constexpr uint64_t ENTRY = structs::DIR_ENTRY_SIZE;

std::string raw_name(const DiskDirEntry& entry) { return std::string(format::raw_name(entry.name)); }

// The result of from_text is dereferenced without a test, so `name` must be a text it accepts;
// fix_dots passes only "." and "..".
DiskDirEntry entry_of(uint32_t id, std::string_view name) {
  DiskDirEntry entry;
  entry.id = id;
  entry.name = *structs::Str256::from_text(name);
  return entry;
}

}  // namespace

// Turns the record in block `id` into a node and returns its index in nodes_, which is not the
// inode number; `parent` is such an index too. Range, presence and reading are settled before
// anything changes, so a nullopt leaves no half-made node. The push can move the nodes, so callers
// index nodes_ afresh after a call instead of keeping a reference.
std::optional<uint32_t> Repairer::add_node(uint32_t id, uint32_t parent, const std::string& name) {
  if (id >= claims_.size() || !present(id, DiskInode::ENCODED_SIZE)) return std::nullopt;
  std::array<uint8_t, DiskInode::ENCODED_SIZE> bytes{};
  BlockBytes block{};
  if (!read_block(id, block)) return std::nullopt;
  std::copy_n(block.begin(), bytes.size(), bytes.begin());
  const auto n = static_cast<uint32_t>(nodes_.size());
  Node node;
  node.id = id;
  node.record = DiskInode::decode(bytes);
  node.parent = parent;
  node.name = name;
  nodes_.push_back(std::move(node));
  node_of_[id] = n;
  // The record's block is claimed before the map is walked, so that take() finds it in use if the
  // inode's own map names it.
  claims_[id] = {Use::Record, n};
  // A directory counts as met by the tree walk from here on.
  if (nodes_[n].is_dir()) (void)tree_.meet(n);
  // Fills `content`, which load_entries needs once the tree walk comes to read this directory, and
  // settles the record's size.
  walk_map(n);
  return n;
}

// Only reports the removal. The entry goes because read_entries does not copy it to its kept list
// when no child comes back; the nullopt returned here lets visit report and give up in one
// statement.
std::optional<uint32_t> Repairer::remove_entry(uint32_t dir, const std::string& label,
                                               const std::string& why, format::FaultCode fault,
                                               ActionCode code) {
  act(code, fault, fmt::format("{}: entry removed ({})", label, why), nodes_[dir].id, std::nullopt, dir);
  return std::nullopt;
}

// The node the kept entry `entry` of `dir` names, or nothing when the entry
// is removed (and said so).
std::optional<uint32_t> Repairer::visit(uint32_t dir, const DiskDirEntry& entry, uint64_t) {
  const uint32_t id = entry.id;
  const std::string name = raw_name(entry);
  // The entry's path, built only for a removal.
  struct Label {
    const Repairer& self;
    uint32_t dir;
    const std::string& name;
    // Runs when a Label is passed as remove_entry's string argument, so an entry that stays costs
    // no path_of call. The root is a special case, as adding "/" to it would give "//name".
    operator std::string() const {
      const std::string parent = self.path_of(dir);
      return (parent == "/" ? "/" : parent + "/") + name;
    }
  } label{*this, dir, name};
  // The checks from here on build on each other: the number is tested against the volume and the
  // device before it indexes claims_, and the block is read only when nothing cheaper has ruled
  // the entry out.
  if (id == 0) return remove_entry(dir, label, "names inode 0", format::FaultCode::BadInodeNumber);
  if (id >= blocks_) {
    return remove_entry(dir, label, fmt::format("names inode {}, outside the volume", id),
                        format::FaultCode::BadInodeNumber);
  }
  if (id >= claims_.size() || !present(id, DiskInode::ENCODED_SIZE)) {
    return remove_entry(dir, label, fmt::format("names inode {}, beyond the end of the device", id),
                        format::FaultCode::BadInodeNumber);
  }
  const Claim claim = claims_[id];
  if (claim.use == Use::Record) {
    // A second name for a node that is not a directory is an ordinary hard link. The same node is
    // returned, and read_entries adds one to its entry count.
    if (!nodes_[claim.node].is_dir()) return claim.node;
    // A directory may have one name only. If /a/b holds an entry for /a, then /a is still on the
    // path and the entry closes a cycle; if /c holds one for /a, the directory is merely named
    // twice. Either way the name met first stays.
    const bool cycle = tree_.meet(claim.node) == format::Met::OnPath;
    return remove_entry(dir, label,
                        fmt::format("names directory {}, already named as {}{}", id,
                                    path_of(claim.node), cycle ? ", which contains it" : ""),
                        cycle ? format::FaultCode::DirectoryCycle : format::FaultCode::DirectoryNamedTwice,
                        ActionCode::SecondName);
  }
  if (is_system(id)) return remove_entry(dir, label, fmt::format("names inode {}, a system block", id),
                        format::FaultCode::BadInodeNumber);
  // The block already serves as something else for an inode reached earlier. The earlier claim
  // wins, so the order of the walk decides which of the two uses survives.
  if (claim.use != Use::None) {
    return remove_entry(dir, label,
                        fmt::format("names inode {}, which is a block of {}", id, path_of(claim.node)),
                        format::FaultCode::BlockUsedTwice);
  }
  // The free map is believed over the entry here: the entry is removed instead of the block being
  // marked used.
  if (marked_free(id)) {
    return remove_entry(dir, label, fmt::format("names inode {}, a block marked free", id),
                        format::FaultCode::UsedButFree);
  }
  BlockBytes block{};
  if (!read_block(id, block)) {
    return remove_entry(dir, label, fmt::format("names inode {}, which cannot be read", id),
                        format::FaultCode::BlockUnreadable);
  }
  // The type is checked before add_node, because a node once added holds a claim on its block and
  // has had its map walked.
  const auto type = DiskInode::decode(std::span(block).first<DiskInode::ENCODED_SIZE>()).file_type;
  if (!format::is_known_type(type)) {
    return remove_entry(dir, label,
                        fmt::format("names inode {}, whose record has unknown type code {}", id,
                                    static_cast<uint16_t>(type)),
                        format::FaultCode::UnknownType);
  }
  return add_node(id, dir, name);
}

// Walks the directories below `start` depth first. The directories above it
// are on the path too, so that an entry naming one of them is a cycle.
void Repairer::walk_tree(uint32_t start) {
  std::vector<uint32_t> above;
  // Collects the ancestors from the nearest up to node 0. With start 5, whose parent is 3, whose
  // parent is 0, `above` becomes {3, 0} and is pushed in reverse as 0, 3. Starting at node 0
  // collects nothing. The size test ends the loop should the parent links ever form a ring.
  for (uint32_t at = start; at != 0 && above.size() <= nodes_.size();) {
    at = nodes_[at].parent;
    above.push_back(at);
  }
  // Ancestors get an empty list of subdirectories, so their frames only mark the path and do not
  // have their entries read again.
  for (auto it = above.rbegin(); it != above.rend(); ++it) tree_.push(*it, {});
  // A directory is on the path before its entries are read: an entry naming
  // the directory itself is a cycle too.
  auto enter = [this](uint32_t dir) {
    tree_.push(dir, {});
    std::vector<uint32_t> subdirs = read_entries(dir);
    tree_.top().subdirs = std::move(subdirs);
  };
  enter(start);
  tree_.run([&](DirFrame& frame) {
    if (frame.next == frame.subdirs.size()) return false;
    // The index is copied out and advanced before enter pushes a new frame, and `frame` is not
    // used afterwards, so it does not matter if the push moves the frames.
    enter(frame.subdirs[frame.next++]);
    return true;
  });
}

// Gathers the content blocks into one buffer before decoding, so an entry that crosses a block
// edge is still whole. Bytes with no content block behind them stay zero, and a remainder of
// `size` smaller than one entry yields no entry.
std::vector<DiskDirEntry> Repairer::load_entries(uint32_t dir, uint64_t size) {
  std::vector<DiskDirEntry> entries(size / ENTRY);
  std::vector<uint8_t> bytes(size);
  BlockBytes block{};
  const Node& node = nodes_[dir];
  for (uint64_t i = 0; i < node.content.size() && i * BLOCK_BYTES < size; ++i) {
    // An unreadable block reads as zeros, so its entries come out with inode 0 and are dropped or,
    // for the first two, rebuilt by the usual checks.
    if (!read_block(node.content[i], block)) block.fill(0);
    const uint64_t piece = std::min(BLOCK_BYTES, size - i * BLOCK_BYTES);
    std::copy_n(block.begin(), piece, bytes.begin() + static_cast<ptrdiff_t>(i * BLOCK_BYTES));
  }
  for (uint64_t k = 0; k < entries.size(); ++k) {
    entries[k] = DiskDirEntry::decode(std::span(bytes).subspan(k * ENTRY).first<ENTRY>());
  }
  return entries;
}

// Gives the first reason why entry `k` cannot stay, judged by its name alone; the inode is left to
// visit. `names` maps the names kept so far to their entry numbers and is only read here.
std::optional<Repairer::Problem> Repairer::name_problem(
    const DiskDirEntry& entry, uint64_t k, std::unordered_map<std::string, uint64_t>& names) const {
  using format::FaultCode;
  using format::NameProblem;
  if (const auto problem = format::entry_name_problem(k, entry.name)) {
    switch (*problem) {
      case NameProblem::NoTerminator:
        return Problem{"its name has no terminating zero byte", FaultCode::NameNoTerminator};
      case NameProblem::InvalidUtf8:
        return Problem{"its name is not valid UTF-8", FaultCode::NameNotUtf8};
      case NameProblem::Empty:
        // An entry with neither inode nor name gets its own fault, apart from one that names an
        // inode but has lost its name.
        return entry.id == 0 ? Problem{"empty: inode 0, no name", FaultCode::EmptyEntry}
                             : Problem{"its name is empty", FaultCode::NameEmpty};
      case NameProblem::HoldsSlash:
        return Problem{"its name holds '/'", FaultCode::NameHoldsSlash};
      case NameProblem::DotOutOfPlace:
      case NameProblem::NotDot:
      case NameProblem::NotDotDot:
        return Problem{"only entries 0 and 1 may be \".\" and \"..\"", FaultCode::DotName};
    }
  }
  // Only kept entries are in `names`. If entry 2 "x" was removed for a bad inode, entry 5 "x" is
  // no repeat and can still stay.
  const auto it = names.find(raw_name(entry));
  if (it != names.end()) {
    return Problem{fmt::format("its name repeats entry {}", it->second), FaultCode::NameRepeated};
  }
  return std::nullopt;
}

// Needs at least two entries, which read_entries ensures. The inode for ".." is looked up through
// the parent's node, as `parent` is a node index.
void Repairer::fix_dots(uint32_t dir, std::vector<DiskDirEntry>& entries) {
  const Node& node = nodes_[dir];
  const uint32_t ids[2] = {node.id, nodes_[node.parent].id};
  const char* names[2] = {".", ".."};
  for (int k = 0; k < 2; ++k) {
    const auto name = entries[k].name.as_ref();
    if (entries[k].id == ids[k] && name && *name == names[k]) continue;
    // Reported before the overwrite, since the message quotes the old inode and name.
    act(ActionCode::DotEntry, format::FaultCode::DotEntry,
        fmt::format("{}: \"{}\" set to inode {} (was inode {}, named \"{}\")", path_of(dir),
                    names[k], ids[k], entries[k].id, raw_name(entries[k])),
        node.id, std::nullopt, dir);
    entries[k] = entry_of(ids[k], names[k]);
    nodes_[dir].entries_changed = true;
  }
}

// Reads the entries of directory `dir`, removes those that cannot stay and
// returns the directories first reached through it.
std::vector<uint32_t> Repairer::read_entries(uint32_t dir) {
  // nodes_ is indexed anew throughout this method, because visit can add nodes and so move them.
  std::vector<DiskDirEntry> entries = load_entries(dir, nodes_[dir].record.size);
  if (entries.size() < 2) {
    act(ActionCode::DotEntry, format::FaultCode::DirectorySize,
        fmt::format("{}: size {} holds no \".\" and \"..\"; both made", path_of(dir),
                    nodes_[dir].record.size),
        nodes_[dir].id, std::nullopt, dir);
    // An entry already present stays in place and the new ones are blank; fix_dots then gives both
    // their proper inode and name.
    entries.resize(2);
    nodes_[dir].entries_changed = true;
  }
  fix_dots(dir, entries);
  std::unordered_map<std::string, uint64_t> names;
  std::vector<DiskDirEntry> kept(entries.begin(), entries.begin() + 2);
  std::vector<uint32_t> subdirs;
  for (uint64_t k = 2; k < entries.size(); ++k) {
    const DiskDirEntry& entry = entries[k];
    std::optional<uint32_t> child;
    // The name is judged first because visit has lasting effects: it can add a node and claim
    // blocks. An entry dropped for its name must not make its inode count as reached.
    if (const auto problem = name_problem(entry, k, names)) {
      remove_entry(dir, fmt::format("{}: entry {}", path_of(dir), k), problem->why, problem->fault);
    } else {
      child = visit(dir, entry, k);
    }
    if (!child) {
      nodes_[dir].entries_changed = true;
      continue;
    }
    // Entered only now, after both checks, so that a removed entry does not reserve its name.
    names.emplace(raw_name(entry), k);
    kept.push_back(entry);
    // visit returns a directory only on its first naming, so each one is listed for the walk once.
    // Directories and other nodes are counted apart because fix_link_counts derives their links
    // differently.
    if (nodes_[*child].is_dir()) {
      subdirs.push_back(*child);
      ++nodes_[dir].subdirs;
      if (dir == 0 && raw_name(entry) == "lost+found") lost_found_ = *child;
    } else {
      ++nodes_[*child].entries;
    }
  }
  if (dir == 0) {
    // Holds just the kept names from entry 2 on, without "." and "..".
    for (const auto& [name, k] : names) root_names_.insert(name);
  }
  // An unchanged directory gets no list in `dir`, since what is on disk can stand.
  if (nodes_[dir].entries_changed) {
    nodes_[dir].dir = std::move(kept);
    nodes_[dir].modified = true;
  }
  return subdirs;
}

// Writes the list in `dir` over the directory's content, so that list must be filled: an empty one
// shrinks the directory to nothing. Blocks are written in place, so apply_clones has to come
// first, or a block shared with another inode would be overwritten there too.
void Repairer::write_entries(uint32_t dir) {
  Node& node = nodes_[dir];
  std::vector<uint8_t> bytes;
  bytes.reserve(node.dir.size() * ENTRY);
  for (const DiskDirEntry& entry : node.dir) {
    const auto encoded = entry.encode();
    bytes.insert(bytes.end(), encoded.begin(), encoded.end());
  }
  const uint64_t blocks = format::blocks_for_size(bytes.size());
  while (node.content.size() > blocks) {
    Claim& claim = claims_[node.content.back()];
    // A block claimed by another node keeps its claim; only this directory's own blocks are
    // released, which lets rebuild_free_map mark them free.
    if (claim.node == dir) claim = {};
    node.content.pop_back();
  }
  while (node.content.size() < blocks) {
    const uint32_t block = allocate();
    // allocate leaves the claim with node 0, so the real owner is filled in here.
    claims_[block].node = dir;
    nodes_[dir].content.push_back(block);
  }
  for (uint64_t i = 0; i < blocks; ++i) {
    const uint64_t from = i * BLOCK_BYTES;
    // The last piece can be shorter than a block; what follows it on disk is left alone, beyond
    // the recorded size.
    const uint64_t piece = std::min<uint64_t>(BLOCK_BYTES, bytes.size() - from);
    (void)overlay_.write_at(uint64_t{node.content[i]} * BLOCK_BYTES,
                            std::span(bytes).subspan(from, piece));
  }
  // Only the size is set here. The block count and pointers follow from `content` in write_map,
  // which must run afterwards to store the record.
  node.record.size = static_cast<uint32_t>(bytes.size());
  node.modified = true;
}

// Relies on the counts read_entries gathers, so the whole tree must have been walked. The new
// count reaches the disk when write_map stores the record.
void Repairer::fix_link_counts() {
  for (uint32_t n = 0; n < nodes_.size(); ++n) {
    Node& node = nodes_[n];
    // A directory has two links of its own plus the ".." of each subdirectory: three
    // subdirectories give 5. Any other inode has one link per kept entry.
    const uint64_t expected = node.is_dir() ? 2 + uint64_t{node.subdirs} : node.entries;
    // The field has 16 bits, so a count of 65536 or more cannot be stored and the record is left
    // as it was.
    if (expected > UINT16_MAX || node.record.nlinks == expected) continue;
    act(ActionCode::LinkCount, format::FaultCode::LinkCount,
        fmt::format("inode {} ({}): link count {} -> {}", node.id, path_of(n), node.record.nlinks,
                    expected),
        node.id, std::nullopt, n);
    node.record.nlinks = static_cast<uint16_t>(expected);
    node.modified = true;
  }
}

}  // namespace ostrel_fs_sfs::repair
