#pragma once
// The tiny image corruptions start from: 16 blocks, made through the library
// (the fuzz harness lays its inputs over the same image), with writers for
// the fields a corruption changes. Its layout is asserted once, so that
// tests can name blocks:
//
//   0 super block   1 root inode   2 free map   3 root entries
//   4 file "a" (5000 bytes: blocks 5 and 6)
//   7 directory "d" (entries in block 8)
//   9 file "d/b" (10 bytes: block 10)        11-15 free

#include <cstdint>
#include <memory>
#include <string_view>

#include "support/mem_device.hpp"

namespace tamblet_test {

class TinyImage {
 public:
  static constexpr uint64_t ROOT_DATA = 3, A = 4, A0 = 5, A1 = 6, D = 7, D_DATA = 8, B = 9,
                            B0 = 10;

  TinyImage();

  void put32(uint64_t offset, uint32_t value);
  void put16(uint64_t offset, uint16_t value);
  void put_text(uint64_t offset, std::string_view text);
  // Inode fields.
  void size(uint64_t inode, uint32_t v) { put32(inode * BLOCK + 0, v); }
  void type(uint64_t inode, uint16_t v) { put16(inode * BLOCK + 4, v); }
  void nlinks(uint64_t inode, uint16_t v) { put16(inode * BLOCK + 6, v); }
  void blocks(uint64_t inode, uint32_t v) { put32(inode * BLOCK + 8, v); }
  void direct(uint64_t inode, int i, uint32_t v) { put32(inode * BLOCK + 12 + 4 * i, v); }
  void indirect(uint64_t inode, uint32_t v) { put32(inode * BLOCK + 60, v); }
  void db_indirect(uint64_t inode, uint32_t v) { put32(inode * BLOCK + 64, v); }
  // Entry k of a directory whose entries lie in `data_block`.
  void entry_id(uint64_t data_block, uint64_t k, uint32_t v) {
    put32(data_block * BLOCK + k * ENTRY, v);
  }
  uint64_t name_at(uint64_t data_block, uint64_t k) { return data_block * BLOCK + k * ENTRY + 4; }
  // Free-map bit of `block`.
  void mark(uint64_t block, bool free);
  void unused(uint32_t v) { put32(8, v); }
  // Cuts the image after `length` bytes.
  void truncate(uint64_t length);

  std::shared_ptr<MemDevice> device;

 private:
  static constexpr uint64_t BLOCK = 4096;
  static constexpr uint64_t ENTRY = 260;
};

}  // namespace tamblet_test
