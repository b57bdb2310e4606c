/*
 * Builds a fixed set of valid volumes and converts between them and fuzz inputs. `make` has the
 * library format and fill an in-memory device, then copies the blocks out, and `base_images` keeps
 * the results for the life of the process. `lay_over` writes an input onto a device in one of two
 * layouts, while `seed_of` and `patch_seeds` go the other way and build inputs from the images.
 * Inputs name an image by its position in the list, so reordering the list changes what existing
 * inputs mean.
 */
#include "fuzz/base_images.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "ostrel-fs-sfs/src/volume.hpp"
#include "tests/support/sample_images.hpp"

namespace tamblet_fuzz {

namespace {
using ostrel_fs::vfs::INode;
using ostrel_fs_sfs::SimpleFileSystem;

BaseImage make(uint64_t blocks, void (*populate)(INode&)) {
  auto device = std::make_shared<FuzzDevice>(nullptr);
  {
    // The volume lives only in this inner block: its release writes it back to the device, which
    // must happen before the blocks are read below.
    auto volume = SimpleFileSystem::create(device, blocks * BLOCK);
    if (!volume) throw std::runtime_error("formatting a base image failed");
    if (populate != nullptr) populate(*(*volume)->root_inode());
  }
  // The image file is as long as the volume, as one sized before `create`.
  BaseImage image{std::vector<Block>(blocks), blocks * BLOCK};
  for (uint64_t b = 0; b < blocks; ++b) {
    // Only an error throws. A read past the last byte written succeeds with 0 bytes and leaves the
    // block zero, as the vector made it.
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

namespace {
void lay_windows(FuzzDevice& device, std::span<const uint8_t> body) {
  for (uint64_t j = 0; j < body.size(); j += WINDOW) {
    const auto piece = body.subspan(j, std::min<uint64_t>(WINDOW, body.size() - j));
    // Body byte 1500 is byte 476 of window 1, so it lands at device offset 4096 + 476 = 4572.
    device.patch((j / WINDOW) * BLOCK, piece);
  }
}

// Records of offset (3 bytes, little-endian), length (1 byte) and the bytes;
// a record cut short by the input's end lays what it has.
void lay_patches(FuzzDevice& device, std::span<const uint8_t> body) {
  constexpr size_t HEAD = 4;
  while (body.size() > HEAD) {
    // The bytes 00 20 00 give offset 8192. A length of 0 lays nothing but still uses up the 4
    // header bytes, so the loop always advances.
    const uint64_t offset = body[0] | (uint64_t{body[1]} << 8) | (uint64_t{body[2]} << 16);
    const size_t length = std::min<size_t>(body[3], body.size() - HEAD);
    device.patch(offset, body.subspan(HEAD, length));
    body = body.subspan(HEAD + length);
  }
}
}  // namespace

void lay_over(FuzzDevice& device, std::span<const uint8_t> input) {
  // Reads byte 0 unchecked, so `input` must not be empty.
  if ((input[0] & PATCH_LAYOUT) != 0) return lay_patches(device, input.subspan(1));
  lay_windows(device, input.subspan(1));
}

std::vector<uint8_t> seed_of(uint8_t index) {
  const BaseImage& image = base_images().at(index);
  // Up to the last block the library wrote (the rest of the file is zero).
  uint64_t covered = std::min<uint64_t>(image.blocks.size(), WINDOW_BLOCKS);
  while (covered > 1 && all_zero(image.blocks[covered - 1])) --covered;
  // One index byte, then 1024 bytes per block: 3 covered blocks make 3073 bytes. At least one
  // block is always covered.
  std::vector<uint8_t> input(1 + covered * WINDOW, 0);
  input[0] = index;
  for (uint64_t b = 0; b < covered; ++b) {
    std::copy_n(image.blocks[b].begin(), WINDOW, input.begin() + 1 + b * WINDOW);
  }
  return input;
}

namespace {
void add_patch(std::vector<uint8_t>& input, uint64_t offset, std::span<const uint8_t> bytes) {
  // The length has a single byte and the offset three, so callers must pass at most 255 bytes and
  // an offset below 2^24.
  input.insert(input.end(), {static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                             static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(bytes.size())});
  input.insert(input.end(), bytes.begin(), bytes.end());
}
}  // namespace

std::vector<std::pair<std::string, std::vector<uint8_t>>> patch_seeds() {
  constexpr uint8_t LARGE = 3;
  std::vector<uint8_t> claim = {static_cast<uint8_t>(PATCH_LAYOUT | LARGE)};
  add_patch(claim, 4, std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF});  // blocks
  add_patch(claim, 44, std::vector<uint8_t>{0x00, 0x00, 0x02, 0x00});  // free-map blocks
  const std::vector<uint8_t> pattern(255, 0x55);
  // 64 KiB is not a multiple of 255, so 258 patches are laid and the last runs 254 bytes past the
  // range.
  for (uint64_t at = 2 * BLOCK; at < 2 * BLOCK + (64 << 10); at += pattern.size()) {
    add_patch(claim, at, pattern);
  }
  std::vector<uint8_t> tails = {static_cast<uint8_t>(PATCH_LAYOUT | LARGE)};
  const BaseImage& large = base_images().at(LARGE);
  for (uint64_t block = 0; block <= 40 && block < large.blocks.size(); ++block) {
    // Takes the image's own last 64 bytes of each block, so this seed leaves the image unchanged
    // while its records cover bytes that the window layout cannot reach.
    add_patch(tails, block * BLOCK + BLOCK - 64,
              std::span<const uint8_t>(large.blocks[block]).last(64));
  }
  return {{"patch-huge-claim", claim}, {"patch-block-tails", tails}};
}

}  // namespace tamblet_fuzz
