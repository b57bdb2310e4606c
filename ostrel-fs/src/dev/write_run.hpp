#pragma once
// A window of a host file held in memory, into which small writes that follow
// one another are gathered so that they reach the host in one transfer.

#include <cstdint>
#include <span>
#include <vector>

namespace ostrel_fs::dev {

// The bytes of a file from `base()` on, up to CAPACITY of them, as they stand
// after every write made into the window: what the file held there when the
// window was opened, with the writes laid over it. The bytes in
// [dirty_begin, dirty_end) have not reached the file yet. The window itself
// makes no host calls; the device that owns it loads and writes it out.
class WriteRun {
 public:
  static constexpr uint64_t CAPACITY = uint64_t{1} << 20;

  bool is_open() const { return open_; }
  uint64_t base() const { return base_; }
  bool is_dirty() const { return dirty_end_ > dirty_begin_; }

  // Opens the window at `base` and returns where the file's bytes from
  // `base` on are to be loaded; `loaded` then tells how many the file held.
  std::span<uint8_t> open_at(uint64_t base);
  void loaded(uint64_t count);
  void close() { open_ = false; }

  // Whether [offset, offset + length) lies inside the window.
  bool holds(uint64_t offset, uint64_t length) const;
  // Whether [offset, offset + length) shares a byte with the window.
  bool overlaps(uint64_t offset, uint64_t length) const;
  // Whether every byte of [offset, offset + length) is one the file holds
  // (was loaded or written), so a read of it can be served from the window.
  bool can_serve(uint64_t offset, uint64_t length) const;

  // Lays `data` over the window at `offset`; `holds` must be true of it.
  void put(uint64_t offset, std::span<const uint8_t> data);
  // Copies the window's bytes at `offset` into `buf`; `can_serve` must be
  // true of them.
  void get(uint64_t offset, std::span<uint8_t> buf) const;

  // The bytes not yet written to the file and where they go.
  uint64_t dirty_offset() const { return base_ + dirty_begin_; }
  std::span<const uint8_t> dirty_bytes() const;
  void mark_clean() { dirty_begin_ = dirty_end_ = 0; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t base_ = 0;
  // How many bytes from base_ on the file holds: loaded or written. Every
  // byte of bytes_ past it is zero.
  uint64_t valid_ = 0;
  uint64_t dirty_begin_ = 0;
  uint64_t dirty_end_ = 0;
  bool open_ = false;
};

}  // namespace ostrel_fs::dev
