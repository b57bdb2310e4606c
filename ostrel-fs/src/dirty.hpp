#pragma once
// A value that mirrors a stored record, with a flag that says whether the copy
// in memory may differ from what is stored.
//
// The cell never writes anything: its owner writes the value back and then
// calls `mark_clean`. Every write access sets the flag, whether or not the
// value is then changed. Destroying a cell that is still dirty is the fatal
// error "data dirty when dropping", so a forgotten write-back cannot pass
// unnoticed. The cell has no lock of its own; its owner's lock guards it.

#include <fmt/format.h>

#include <string>
#include <utility>

#include "ostrel-fs/src/util/fatal.hpp"

namespace ostrel_fs::dirty {

template <class T>
class Dirty {
 public:
  static Dirty clean_of(T value) { return Dirty(std::move(value), false); }
  static Dirty dirty_of(T value) { return Dirty(std::move(value), true); }

  Dirty(Dirty&& other) noexcept
      : value_(std::move(other.value_)), dirty_(std::exchange(other.dirty_, false)) {}
  Dirty& operator=(Dirty&&) = delete;
  Dirty(const Dirty&) = delete;
  Dirty& operator=(const Dirty&) = delete;

  ~Dirty() {
    if (dirty_) {
      util::guard_destructor([] { util::fatal("data dirty when dropping"); });
    }
  }

  const T& get() const noexcept { return value_; }
  T& get_mut() noexcept {
    dirty_ = true;
    return value_;
  }
  bool is_dirty() const noexcept { return dirty_; }
  void mark_clean() noexcept { dirty_ = false; }

 private:
  Dirty(T value, bool dirty) : value_(std::move(value)), dirty_(dirty) {}

  T value_;
  bool dirty_;
};

}  // namespace ostrel_fs::dirty

// Printed form: "[Dirty] value" or "[Clean] value", with the value's own form.
template <class T>
struct fmt::formatter<ostrel_fs::dirty::Dirty<T>> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const ostrel_fs::dirty::Dirty<T>& cell, Context& ctx) const {
    return fmt::format_to(ctx.out(), "[{}] {}", cell.is_dirty() ? "Dirty" : "Clean", cell.get());
  }
};
