#include "fuzz/base_images.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "ostrel-fs-sfs/src/lib.hpp"

namespace tamblet_fuzz {

namespace {
using ostrel_fs::vfs::FileType;
using ostrel_fs::vfs::INode;
using ostrel_fs_sfs::SimpleFileSystem;

std::shared_ptr<INode> must(ostrel_fs::vfs::FsResult<std::shared_ptr<INode>> made) {
  if (!made) throw std::runtime_error("building a base image failed");
  return std::move(*made);
}

void fill(INode& file, uint64_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 4096);
  if (!file.write_at(0, bytes)) throw std::runtime_error("building a base image failed");
}

void populate_small(INode& root) {
  fill(*must(root.create("a", FileType::File, 0777)), 100, 1);
  fill(*must(root.create("b", FileType::File, 0777)), 5000, 2);
  fill(*must(root.create("c", FileType::File, 0777)), 13 * BLOCK + 5, 3);
  fill(*must(root.create("link", FileType::SymLink, 0777)), 1, 4);
  (void)must(root.create2("tty", FileType::CharDevice, 0777, 7));
  auto d = must(root.create("d", FileType::Dir, 0777));
  fill(*must(d->create("e", FileType::File, 0777)), 10, 5);
  auto f = must(d->create("f", FileType::Dir, 0777));
  (void)must(f->create("g", FileType::File, 0777));
  if (!root.link("a2", must(root.find("a")))) throw std::runtime_error("link failed");
}

void populate_large(INode& root) {
  fill(*must(root.create("big", FileType::File, 0777)), 1037 * BLOCK, 6);
  auto sub = must(root.create("sub", FileType::Dir, 0777));
  for (int i = 0; i < 20; ++i) {
    fill(*must(sub->create("n" + std::to_string(i), FileType::File, 0777)), 3, 7);
  }
}

BaseImage make(uint64_t blocks, void (*populate)(INode&)) {
  auto device = std::make_shared<FuzzDevice>(nullptr);
  {
    auto volume = SimpleFileSystem::create(device, blocks * BLOCK);
    if (!volume) throw std::runtime_error("formatting a base image failed");
    if (populate != nullptr) populate(*(*volume)->root_inode());
  }
  // The image file is as long as the volume, as one sized before `create`.
  return BaseImage{device->written(), blocks * BLOCK};
}
}  // namespace

const std::vector<BaseImage>& base_images() {
  static const std::vector<BaseImage> images = {
      make(16, nullptr),
      make(128, populate_small),
      make(1100, populate_large),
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
  uint64_t last = 0;
  for (const auto& [block, bytes] : image.blocks) last = std::max(last, block);
  const uint64_t covered = std::min(last + 1, WINDOW_BLOCKS);
  std::vector<uint8_t> input(1 + covered * WINDOW, 0);
  input[0] = index;
  for (uint64_t b = 0; b < covered; ++b) {
    if (const auto found = image.blocks.find(b); found != image.blocks.end()) {
      std::copy_n(found->second.begin(), WINDOW, input.begin() + 1 + b * WINDOW);
    }
  }
  return input;
}

}  // namespace tamblet_fuzz
