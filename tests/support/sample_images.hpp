#pragma once
// Contents for small SFS volumes, laid down through the library on a fresh
// root directory. Shared by the tests and the fuzz harness, so it needs only
// the library (no test framework). A failed step throws std::runtime_error.

#include <cstdint>

#include "ostrel-fs/src/vfs.hpp"

namespace tamblet_images {

// Writes `length` bytes of a pattern chosen by `seed` at offset 0 of `file`.
void fill(ostrel_fs::vfs::INode& file, uint64_t length, uint8_t seed);

// On a 16-block volume: file "a" (5000 bytes), directory "d", file "d/b"
// (10 bytes). The library places them as
//   0 super block   1 root inode   2 free map   3 root entries
//   4 "a" (content in blocks 5 and 6)   7 "d" (entries in block 8)
//   9 "d/b" (content in block 10)   11-15 free
void populate_tiny(ostrel_fs::vfs::INode& root);

// About 40 blocks: files below and across the 12-block threshold, a second
// link, a symbolic link, a device node and nested directories ("d", "d/f").
void populate_small(ostrel_fs::vfs::INode& root);

// About 1070 blocks: a file of 1037 blocks, which needs the double-indirect
// block, and a directory "sub" of 20 files.
void populate_large(ostrel_fs::vfs::INode& root);

}  // namespace tamblet_images
