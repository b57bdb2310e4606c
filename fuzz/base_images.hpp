#pragma once
// The small valid images a fuzz input is laid over, made by the library, and
// the mapping from input bytes to image bytes.
//
// Input layout: byte 0 picks a base image (modulo their number); byte 1 + j
// replaces byte j % WINDOW of block j / WINDOW. Only the first WINDOW bytes of
// each block are reachable: they hold the super block, every inode record,
// the first entries of every directory block, the free map's first 8192
// bits and the first block numbers of every indirect block, which keeps
// inputs small. An input laid over its base image byte for byte (a seed)
// reproduces that image exactly.

#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_device.hpp"

namespace tamblet_fuzz {

inline constexpr uint64_t WINDOW = 1024;
// Inputs reach at most this many blocks.
inline constexpr uint64_t WINDOW_BLOCKS = 64;
// The free-map bits an input can reach (the first WINDOW bytes of block 2).
inline constexpr uint64_t REACHABLE_MAP_BITS = WINDOW * 8;

// The base images, made once: a fresh 16-block volume; the 16-block volume
// of the checker's tests (a file, a directory, a file in it); a 64-block
// volume with files across the direct/indirect threshold, a symbolic link, a
// device node and nested directories; a 1100-block volume with a file that
// needs the double-indirect block and a directory of 20 entries.
const std::vector<BaseImage>& base_images();

// Lays `input` over base image input[0] on `device`'s own blocks.
void lay_over(FuzzDevice& device, std::span<const uint8_t> input);

// The input that reproduces base image `index` exactly.
std::vector<uint8_t> seed_of(uint8_t index);

}  // namespace tamblet_fuzz
