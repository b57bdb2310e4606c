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
    return built_ && names_.size() == count;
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
  // The positions of one name, ascending: the lowest inline, any further ones
  // (only in a damaged directory) after it.
  struct Positions {
    Position lowest;
    std::vector<Position> more;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  using Map = std::unordered_map<std::string, Positions, Hash, std::equal_to<>>;

  void add(Position position, std::string_view name);
  void erase(Position position);

  Map by_name_;
  // The key in `by_name_` of each position's name; nullptr for no name. Map
  // keys stay where they are while their element lives.
  std::vector<const std::string*> names_;
  bool built_ = false;
};

}  // namespace ostrel_fs_sfs
