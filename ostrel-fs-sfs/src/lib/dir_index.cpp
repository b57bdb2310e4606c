#include "ostrel-fs-sfs/src/lib/dir_index.hpp"

#include <algorithm>

namespace ostrel_fs_sfs {

void DirIndex::drop() noexcept {
  by_name_.clear();
  names_.clear();
  built_ = false;
}

void DirIndex::start() {
  drop();
  built_ = true;
}

void DirIndex::push(std::optional<std::string_view> name) {
  const auto position = static_cast<Position>(names_.size());
  names_.push_back(nullptr);
  if (name) add(position, *name);
}

std::optional<uint64_t> DirIndex::first(std::string_view name) const {
  const auto found = by_name_.find(name);
  if (found == by_name_.end()) return std::nullopt;
  return found->second.lowest;
}

void DirIndex::rename(uint64_t position, std::optional<std::string_view> name) {
  const auto at = static_cast<Position>(position);
  erase(at);
  if (name) add(at, *name);
}

void DirIndex::remove_moving_last(uint64_t position) {
  const auto at = static_cast<Position>(position);
  const auto last = static_cast<Position>(names_.size() - 1);
  erase(at);
  if (at != last && names_[last] != nullptr) {
    const std::string moved = *names_[last];
    erase(last);
    add(at, moved);
  }
  names_.pop_back();
}

void DirIndex::add(Position position, std::string_view name) {
  auto found = by_name_.find(name);
  if (found == by_name_.end()) {
    found = by_name_.emplace(std::string(name), Positions{position, {}}).first;
  } else {
    Positions& at = found->second;
    Position later = position;
    if (later < at.lowest) std::swap(later, at.lowest);
    at.more.insert(std::lower_bound(at.more.begin(), at.more.end(), later), later);
  }
  names_[position] = &found->first;
}

void DirIndex::erase(Position position) {
  const std::string* name = names_[position];
  if (name == nullptr) return;
  names_[position] = nullptr;
  const auto found = by_name_.find(*name);
  Positions& at = found->second;
  if (at.lowest == position) {
    if (at.more.empty()) {
      by_name_.erase(found);
      return;
    }
    at.lowest = at.more.front();
    at.more.erase(at.more.begin());
    return;
  }
  at.more.erase(std::find(at.more.begin(), at.more.end(), position));
}

}  // namespace ostrel_fs_sfs
