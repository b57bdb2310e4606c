#pragma once
// `tamblet pack`: a whole host tree into a new image.
//
//   tamblet pack [--size SIZE] [--progress|--quiet] [--keep-times] SRC IMAGE
//
// The tree is scanned first (src/pack/pack_tree.hpp), the volume sized exactly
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

struct PackOptions {
  std::string source;
  std::string image;
  // The volume's size in bytes; nothing for the smallest that holds the tree.
  std::optional<uint64_t> size;
  PackDisplay display = PackDisplay::Auto;
  bool keep_times = false;
};

// A --size value: "auto" (nothing), or a byte count with an optional K, M or
// G suffix (binary multiples). The error says what is accepted.
std::expected<std::optional<uint64_t>, std::string> parse_size(std::string_view text);

// Runs the verb; messages go to standard error. Returns EXIT_OK or EXIT_FAILED.
int run_pack(const PackOptions& options);

}  // namespace tamblet
