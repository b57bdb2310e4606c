/*
 * Builds fixed directory trees through the inode interface, with file contents computed from a
 * seed, so that the same call gives the same bytes. Each populate function expects a fresh root,
 * and the order of its steps decides which blocks the files get. Errors become exceptions.
 */
#include "support/sample_images.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamblet_images {

namespace {
using ostrel_fs::vfs::FileType;
using ostrel_fs::vfs::INode;

constexpr uint64_t BLOCK = 4096;

std::shared_ptr<INode> must(ostrel_fs::vfs::FsResult<std::shared_ptr<INode>> made,
                            const std::string& name) {
  if (!made) throw std::runtime_error("cannot create " + name + " on a sample image");
  return std::move(*made);
}

std::shared_ptr<INode> make(INode& dir, const std::string& name, FileType type) {
  return must(dir.create(name, type, 0777), name);
}
}  // namespace

void fill(INode& file, uint64_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  // The term i / BLOCK keeps neighbouring blocks apart: i * 7 repeats every 256 bytes, so without
  // it all blocks would be equal. With seed 3, byte 0 is 3 and byte 4096 is 4.
  for (uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / BLOCK);
  const auto written = file.write_at(0, bytes);
  // A short write counts as a failure too, or the image would silently hold less than expected.
  if (!written || *written != length) {
    throw std::runtime_error("cannot write a file of a sample image");
  }
}

// Tests may rely on the block numbers listed in the header, so adding or reordering steps here
// shifts them.
void populate_tiny(INode& root) {
  fill(*make(root, "a", FileType::File), 5000, 3);
  auto d = make(root, "d", FileType::Dir);
  fill(*make(*d, "b", FileType::File), 10, 4);
}

void populate_small(INode& root) {
  fill(*make(root, "a", FileType::File), 100, 1);
  fill(*make(root, "b", FileType::File), 5000, 2);
  // 13 full blocks and 5 bytes take 14 blocks, past the 12-block threshold.
  fill(*make(root, "c", FileType::File), 13 * BLOCK + 5, 3);
  fill(*make(root, "link", FileType::SymLink), 1, 4);
  (void)must(root.create2("tty", FileType::CharDevice, 0777, 7), "tty");
  auto d = make(root, "d", FileType::Dir);
  fill(*make(*d, "e", FileType::File), 10, 5);
  auto f = make(*d, "f", FileType::Dir);
  (void)make(*f, "g", FileType::File);
  if (!root.link("a2", must(root.find("a"), "a"))) {
    throw std::runtime_error("cannot link a2 on a sample image");
  }
}

void populate_large(INode& root) {
  // 12 direct blocks and 1024 from one indirect block make 1036; the last block is the first to
  // need the double-indirect one.
  fill(*make(root, "big", FileType::File), 1037 * BLOCK, 6);
  auto sub = make(root, "sub", FileType::Dir);
  for (int i = 0; i < 20; ++i) fill(*make(*sub, "n" + std::to_string(i), FileType::File), 3, 7);
}

}  // namespace tamblet_images
