// Writes the seed corpus for sfs_fuzz into the folder given: for each base
// image, the input that reproduces it exactly, and shorter ones that cover
// only its first blocks (the super block, the root, the free map and the
// first records). Each seed is an image the library made.

#include <cstdio>
#include <fstream>
#include <string>

#include "fuzz/base_images.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 1;
  }
  const std::string dir = argv[1];
  const auto count = tamblet_fuzz::base_images().size();
  for (uint8_t base = 0; base < count; ++base) {
    const auto seed = tamblet_fuzz::seed_of(base);
    for (const uint64_t blocks : {uint64_t{4}, uint64_t{12}, tamblet_fuzz::WINDOW_BLOCKS}) {
      const uint64_t length = std::min<uint64_t>(seed.size(), 1 + blocks * tamblet_fuzz::WINDOW);
      const std::string path = dir + "/base" + std::to_string(base) + "-" + std::to_string(blocks);
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(length));
      if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
      }
    }
  }
  // The patch layout: the largest volume claimed over a small image, with
  // a pattern over its free map and beyond (the first block of every inode
  // lands in it too), and the ends of the large image's directory block.
  for (const auto& [name, seed] : tamblet_fuzz::patch_seeds()) {
    const std::string path = dir + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
