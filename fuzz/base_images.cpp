#include "fuzz/base_images.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "ostrel-fs-sfs/src/lib.hpp"
#include "tests/support/sample_images.hpp"

namespace tamblet_fuzz {

namespace {
using ostrel_fs::vfs::INode;
using ostrel_fs_sfs::SimpleFileSystem;

BaseImage make(uint64_t blocks, void (*populate)(INode&)) {
  auto device = std::make_shared<FuzzDevice>(nullptr);
  {
    auto volume = SimpleFileSystem::create(device, blocks * BLOCK);
    if (!volume) throw std::runtime_error("formatting a base image failed");
    if (populate != nullptr) populate(*(*volume)->root_inode());
  }
  // The image file is as long as the volume, as one sized before `create`.
  BaseImage image{std::vector<Block>(blocks), blocks * BLOCK};
  for (uint64_t b = 0; b < blocks; ++b) {
    if (!device->read_at(b * BLOCK, image.blocks[b])) {
      throw std::runtime_error("reading a base image back failed");
    }
  }
  return image;
}

bool all_zero(const Block& block) {
  return std::all_of(block.begin(), block.end(), [](uint8_t byte) { return byte == 0; });
}
}  // namespace

const std::vector<BaseImage>& base_images() {
  static const std::vector<BaseImage> images = {
      make(16, nullptr),
      make(16, tamblet_images::populate_tiny),
      make(64, tamblet_images::populate_small),
      make(1100, tamblet_images::populate_large),
  };
  return images;
}

void lay_over(FuzzDevice& device, std::span<const uint8_t> input) {
  const auto body = input.subspan(1);
  for (uint64_t j = 0; j < body.size(); j += WINDOW) {
    const auto piece = body.subspan(j, std::min<uint64_t>(WINDOW, body.size() - j));
    device.patch((j / WINDOW) * BLOCK, piece);
  }
}

std::vector<uint8_t> seed_of(uint8_t index) {
  const BaseImage& image = base_images().at(index);
  // Up to the last block the library wrote (the rest of the file is zero).
  uint64_t covered = std::min<uint64_t>(image.blocks.size(), WINDOW_BLOCKS);
  while (covered > 1 && all_zero(image.blocks[covered - 1])) --covered;
  std::vector<uint8_t> input(1 + covered * WINDOW, 0);
  input[0] = index;
  for (uint64_t b = 0; b < covered; ++b) {
    std::copy_n(image.blocks[b].begin(), WINDOW, input.begin() + 1 + b * WINDOW);
  }
  return input;
}

}  // namespace tamblet_fuzz
