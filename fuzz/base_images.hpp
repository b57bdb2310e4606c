#pragma once
// The small valid images a fuzz input is laid over, made by the library, and
// the mapping from input bytes to image bytes.
//
// Input layout: the low seven bits of byte 0 pick a base image (modulo their
// number), its top bit how the rest is laid over it:
//   - windows (top bit clear): byte 1 + j replaces byte j % WINDOW of block
//     j / WINDOW. The first WINDOW bytes of each block hold the super block,
//     every inode record, the first entries of every directory block, the
//     free map's first 8192 bits and the first block numbers of every
//     indirect block, which keeps inputs small; an input laid over its base
//     image byte for byte (a seed) reproduces that image exactly.
//   - patches (top bit set): records of a 3-byte little-endian byte offset, a
//     length byte L and L bytes, each laid at its offset. They reach every
//     byte of the first PATCH_REACH bytes (the end of a directory block, the
//     last entries of an indirect block, any free-map bit), and the device
//     grows to the furthest byte written. A super block claiming any size is
//     one patch of block 0.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_device.hpp"

namespace tamblet_fuzz {

inline constexpr uint64_t WINDOW = 1024;
// Inputs reach at most this many blocks.
inline constexpr uint64_t WINDOW_BLOCKS = 64;
// The free-map bits an input can reach (the first WINDOW bytes of block 2).
inline constexpr uint64_t REACHABLE_MAP_BITS = WINDOW * 8;
// Byte 0's bit for the patch layout, and the bytes patches reach.
inline constexpr uint8_t PATCH_LAYOUT = 0x80;
inline constexpr uint64_t PATCH_REACH = uint64_t{1} << 24;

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

// Seeds in the patch layout, with their file names: a super block claiming
// 4294967295 blocks and 131072 free-map blocks over the 1100-block image
// with 64 KiB of 0x55 from block 2 on; the last bytes of its blocks 0 to 40.
std::vector<std::pair<std::string, std::vector<uint8_t>>> patch_seeds();

}  // namespace tamblet_fuzz
