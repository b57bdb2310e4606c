#pragma once
// The in-memory name index of one directory: for every stored name, the
// positions of the entries that carry it, and for every position, its name.
// It answers "which entry first carries this name" without reading entries,
// so lookups and the checks of create2, link, unlink and move_ cost the same
// in a directory of 100,000 entries as in one of 10.
//
// The index mirrors the entries as stored. An entry whose stored name is not
// a valid text (a damaged image) has a position but no name, so it never
// matches. A damaged directory may carry a name twice; the lowest position
// wins, as a scan from the start would find it.
//
// The names are kept once, one after another in one buffer, and found
// through a flat hash table of positions, so an entry costs a few dozen bytes
// beside its name.
//
// Not synchronised itself: `INodeImpl` keeps it behind its own mutex.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrel_fs_sfs {

class DirIndex {
 public:
  // Entry positions as the index keeps them: a directory's content is below
  // 4 GiB, so it holds fewer than 2^32 entries of 260 bytes.
  using Position = uint32_t;

  // Whether the index mirrors `count` entries; anything else means it was
  // never built, was dropped, or fell out of step, and must be built anew.
  [[nodiscard]] bool mirrors(uint64_t count) const noexcept {
    return built_ && slots_.size() == count;
  }
  // Forgets everything; the next lookup builds the index again.
  void drop() noexcept;
  // Starts a build: no entries, then one `push` per entry in position order.
  void start();
  // The next entry, named `name`, or without a name when its stored name is
  // not a valid text.
  void push(std::optional<std::string_view> name);

  // The lowest position of an entry named `name`.
  [[nodiscard]] std::optional<uint64_t> first(std::string_view name) const;
  // The entry at `position` now carries `name` (or no valid name).
  void rename(uint64_t position, std::optional<std::string_view> name);
  // The entry at `position` was removed and the last entry moved into its
  // slot (when `position` was the last, it is just removed).
  void remove_moving_last(uint64_t position);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  // Where each position's name lies in `text_`, packed as
  // (offset << 16 | length << 1 | 1); 0 for no name. Names are at most 255
  // bytes (the stored field is 256 bytes with its terminating zero).
  using Slot = uint64_t;
  static constexpr Slot NO_NAME = 0;

  [[nodiscard]] std::string_view name_at(Position position) const noexcept;
  [[nodiscard]] size_t home_of(std::string_view name) const noexcept;
  // The table cell holding `name`'s lowest position, or the empty cell where
  // it would go; the table must not be empty.
  [[nodiscard]] size_t cell_of(std::string_view name) const noexcept;
  void add(Position position, std::string_view name);
  void erase(Position position);
  // Empties cell `cell` and moves later cells of its run back so that every
  // name stays reachable from its home cell (linear probing).
  void empty_cell(size_t cell);
  void grow_table();
  // Rewrites `text_` without the bytes of names no position carries any
  // more, once they are most of it.
  void compact();

  // The names of all positions, one after another, and the bytes among them
  // that no position carries any more.
  std::string text_;
  uint64_t unused_bytes_ = 0;
  std::vector<Slot> slots_;
  // An open-addressing table, linear probing, of each name's lowest position
  // plus one (0: an empty cell); never more than half full.
  std::vector<Position> table_;
  uint64_t names_in_table_ = 0;
  // The further positions of names carried more than once (only in a
  // damaged directory), ascending.
  std::unordered_map<std::string, std::vector<Position>, Hash, std::equal_to<>> more_;
  bool built_ = false;
};

}  // namespace ostrel_fs_sfs
