/*
 * Builds a small volume in memory, checks that its blocks lie where the constants say, and then
 * lets tests overwrite single fields. The writers go straight to the device's bytes, so nothing
 * else in the image, such as a count, is adjusted to match.
 */
#include "support/tiny_image.hpp"

#include <gtest/gtest.h>

#include <span>

#include "support/sample_images.hpp"
#include "support/sfs_fixture.hpp"

namespace tamblet_test {

namespace {
uint64_t id_of(ostrel_fs::vfs::INode& inode) { return inode.metadata().value().inode_id; }
}  // namespace

TinyImage::TinyImage() {
  auto volume = create_volume(16 * BLOCK);
  {
    auto root = volume.fs->root_inode();
    tamblet_images::populate_tiny(*root);
    auto d = root->find("d").value();
    EXPECT_EQ(id_of(*root->find("a").value()), A);
    EXPECT_EQ(id_of(*d), D);
    EXPECT_EQ(id_of(*d->find("b").value()), B);
  }
  // The file system is dropped before the stored bytes are checked and before a test changes them.
  volume.fs.reset();
  device = volume.device;
  const auto a = stored_inode(*device, A);
  EXPECT_EQ(a.direct[0], A0);
  EXPECT_EQ(a.direct[1], A1);
  EXPECT_EQ(stored_inode(*device, D).direct[0], D_DATA);
  EXPECT_EQ(stored_inode(*device, B).direct[0], B0);
  // Blocks 0 to 10 are taken, which leaves 16 - 11 = 5.
  EXPECT_EQ(stored_super_block(*device).unused_blocks, 5u);
}

// Little-endian: 0x01020304 is stored as 04 03 02 01.
void TinyImage::put32(uint64_t offset, uint32_t value) {
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  device->poke(offset, bytes);
}

void TinyImage::put16(uint64_t offset, uint16_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  device->poke(offset, bytes);
}

void TinyImage::put_text(uint64_t offset, std::string_view text) {
  device->poke(offset, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A set bit means free. Block 13 is bit 5 of byte 1 of the map, so the byte at 2 * 4096 + 1 = 8193
// is changed with mask 0x20; its other seven bits are kept.
void TinyImage::mark(uint64_t block, bool free) {
  const uint64_t at = 2 * BLOCK + block / 8;
  uint8_t byte = device->bytes(at, 1)[0];
  const auto bit = static_cast<uint8_t>(1u << (block % 8));
  byte = free ? static_cast<uint8_t>(byte | bit) : static_cast<uint8_t>(byte & ~bit);
  device->poke(at, std::span(&byte, 1));
}

// Makes a new device from the leading bytes; a pointer copied from `device` earlier still refers
// to the uncut one.
void TinyImage::truncate(uint64_t length) {
  device = std::make_shared<MemDevice>(device->bytes(0, length));
}

}  // namespace tamblet_test
