/*
 * Maps names to the positions that hold them, answering with the lowest position when a name
 * repeats. Name bytes are appended to one shared text, each position has a packed slot pointing
 * into it, and an open-addressing hash table stores position + 1 per distinct name, so 0 marks an
 * empty cell. Further positions of a repeated name wait in `more_`. Removals only count their
 * bytes as unused until `compact` rewrites the text.
 */
#include "ostrel-fs-sfs/src/lib/dir_index.hpp"

#include <algorithm>

namespace ostrel_fs_sfs {

namespace {
constexpr uint64_t OFFSET_SHIFT = 16;
constexpr uint64_t LENGTH_MASK = (uint64_t{1} << (OFFSET_SHIFT - 1)) - 1;
// Bytes of unused names tolerated before `text_` is rewritten.
constexpr uint64_t COMPACT_FLOOR = 1 << 16;
}  // namespace

void DirIndex::drop() noexcept {
  text_ = {};
  unused_bytes_ = 0;
  slots_ = {};
  table_ = {};
  names_in_table_ = 0;
  more_.clear();
  built_ = false;
}

void DirIndex::start() {
  drop();
  built_ = true;
}

std::string_view DirIndex::name_at(Position position) const noexcept {
  const Slot slot = slots_[position];
  return std::string_view(text_).substr(slot >> OFFSET_SHIFT, (slot >> 1) & LENGTH_MASK);
}

size_t DirIndex::home_of(std::string_view name) const noexcept {
  return Hash{}(name) & (table_.size() - 1);
}

// Needs a non-empty table. The probe ends because `add` keeps at least half the cells empty.
size_t DirIndex::cell_of(std::string_view name) const noexcept {
  const size_t mask = table_.size() - 1;
  size_t cell = home_of(name);
  while (table_[cell] != 0 && name_at(table_[cell] - 1) != name) cell = (cell + 1) & mask;
  return cell;
}

void DirIndex::push(std::optional<std::string_view> name) {
  const auto position = static_cast<Position>(slots_.size());
  slots_.push_back(NO_NAME);
  if (name) add(position, *name);
}

std::optional<uint64_t> DirIndex::first(std::string_view name) const {
  if (table_.empty()) return std::nullopt;
  const Position found = table_[cell_of(name)];
  if (found == 0) return std::nullopt;
  return found - 1;
}

void DirIndex::rename(uint64_t position, std::optional<std::string_view> name) {
  const auto at = static_cast<Position>(position);
  erase(at);
  if (name) add(at, *name);
  compact();
}

void DirIndex::remove_moving_last(uint64_t position) {
  const auto at = static_cast<Position>(position);
  const auto last = static_cast<Position>(slots_.size() - 1);
  erase(at);
  if (at != last && slots_[last] != NO_NAME) {
    // Copied because `add` appends to `text_`, which may move the bytes a view points at.
    const std::string moved(name_at(last));
    erase(last);
    add(at, moved);
  }
  slots_.pop_back();
  compact();
}

void DirIndex::add(Position position, std::string_view name) {
  // Keeps the size a power of two for the masks: 16 cells hold 8 names, and the ninth doubles
  // them.
  if ((names_in_table_ + 1) * 2 > table_.size()) grow_table();
  // Offset from bit 16, length in bits 1 to 15, low bit set: 3 bytes at offset 5 give 327687.
  slots_[position] = (uint64_t{text_.size()} << OFFSET_SHIFT) | (uint64_t{name.size()} << 1) | 1;
  text_.append(name);
  Position& cell = table_[cell_of(name)];
  if (cell == 0) {
    cell = position + 1;
    names_in_table_ += 1;
    return;
  }
  // The cell keeps the lowest position: adding 2 where 4 is held puts 2 in the cell and 4 in
  // `more_`.
  Position later = position;
  if (later < cell - 1) {
    later = cell - 1;
    cell = position + 1;
  }
  std::vector<Position>& more = more_[std::string(name)];
  more.insert(std::lower_bound(more.begin(), more.end(), later), later);
}

void DirIndex::erase(Position position) {
  if (slots_[position] == NO_NAME) return;
  const std::string_view name = name_at(position);
  const size_t cell = cell_of(name);
  const auto more = more_.find(name);
  if (table_[cell] - 1 == position) {
    if (more == more_.end()) {
      empty_cell(cell);
      names_in_table_ -= 1;
    } else {
      table_[cell] = more->second.front() + 1;
      more->second.erase(more->second.begin());
    }
  } else {
    more->second.erase(std::find(more->second.begin(), more->second.end(), position));
  }
  if (more != more_.end() && more->second.empty()) more_.erase(more);
  unused_bytes_ += name.size();
  // Cleared last, since the lookups above still read the name through this slot.
  slots_[position] = NO_NAME;
}

void DirIndex::empty_cell(size_t cell) {
  const size_t mask = table_.size() - 1;
  size_t hole = cell;
  for (size_t next = (cell + 1) & mask; table_[next] != 0; next = (next + 1) & mask) {
    const size_t home = home_of(name_at(table_[next] - 1));
    // The name in `next` may fill the hole unless its home lies after the
    // hole, up to `next` (going round the table's end).
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    // With the hole at 3 and `next` at 5, home 4 stays but home 3 moves, otherwise its probe would
    // stop at the hole.
    if (!stays) {
      table_[hole] = table_[next];
      hole = next;
    }
  }
  table_[hole] = 0;
}

void DirIndex::grow_table() {
  std::vector<Position> old = std::move(table_);
  table_.assign(std::max<size_t>(16, old.size() * 2), 0);
  for (const Position held : old) {
    if (held != 0) table_[cell_of(name_at(held - 1))] = held;
  }
}

void DirIndex::compact() {
  // Rewrites only when at least half the text is unused: 70000 of 130000 bytes qualifies, 70000 of
  // 150000 does not. Positions stay the same, so the table needs no change.
  if (unused_bytes_ < COMPACT_FLOOR || unused_bytes_ * 2 < text_.size()) return;
  std::string text;
  text.reserve(text_.size() - unused_bytes_);
  for (Slot& slot : slots_) {
    if (slot == NO_NAME) continue;
    const uint64_t length = (slot >> 1) & LENGTH_MASK;
    const uint64_t offset = text.size();
    text.append(text_, slot >> OFFSET_SHIFT, length);
    slot = (offset << OFFSET_SHIFT) | (length << 1) | 1;
  }
  text_ = std::move(text);
  unused_bytes_ = 0;
}

}  // namespace ostrel_fs_sfs
