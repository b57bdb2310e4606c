#pragma once
// `tamblet pack`: a whole host tree into a new image.
//
//   tamblet pack [--size SIZE] [--progress|--quiet] [--keep-times|--time EPOCH]
//                [--devices FILE] SRC IMAGE
//   tamblet pack [OPTIONS] --tar ARCHIVE|- IMAGE
//
// The tree is scanned first, from a folder (src/pack/pack_tree.hpp) or an
// archive (src/pack/tar_tree.hpp) (src/pack/pack_source.hpp), the volume sized exactly
// (src/pack/pack_size.hpp), then built in a temporary file beside IMAGE
// (src/pack/pack_write.hpp) that is synced and renamed over IMAGE only when the
// whole tree is in. On any failure IMAGE is untouched and the temporary file
// is gone. The image file is exactly the volume's size; bytes no block covers
// read as zero.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "src/cli/exit_status.hpp"

namespace tamblet {

enum class PackDisplay : uint8_t {
  // A progress bar when standard error is a terminal.
  Auto,
  Progress,
  // Errors only: no warnings, no progress, no summary.
  Quiet,
};

// The volume size asked for.
struct SizeRequest {
  // A byte count; nothing for the smallest volume that holds the tree, with
  // the free space below on top.
  std::optional<uint64_t> bytes;
  // auto+SIZE: free bytes; auto+N%: free blocks as N percent of the smallest
  // volume's blocks (rounded up).
  uint64_t free_bytes = 0;
  uint64_t free_percent = 0;
};

struct PackOptions {
  // The host folder, or empty when `archive` is given.
  std::string source;
  // A tar archive's file name, or "-" for standard input.
  std::string archive;
  std::string image;
  SizeRequest size;
  PackDisplay display = PackDisplay::Auto;
  bool keep_times = false;
  // --time: every time stored is this.
  std::optional<int64_t> time;
  // --devices: the device table's file, or empty.
  std::string devices;
};

// A --size value: "auto", "auto+SIZE", "auto+N%", or SIZE; SIZE a byte count
// with an optional K, M or G suffix (binary multiples). The error says what
// is accepted.
std::expected<SizeRequest, std::string> parse_size(std::string_view text);

// Runs the verb; messages go to standard error. Returns EXIT_OK or EXIT_FAILED.
int run_pack(const PackOptions& options);

}  // namespace tamblet
