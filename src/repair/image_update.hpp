#pragma once
// Writing planned block changes into an image so that a failure cannot leave
// it worse: the undo file (the old bytes of every block to change) is written
// whole and flushed first, under a name that appears only once it is
// complete; then the blocks are written and the image flushed. When a block
// write fails, the blocks already written get their old bytes back.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel-fs-sfs/src/repair/block_change.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"

namespace tamblet {

// Opens the image for a verb that changes it: read and write, locked
// exclusively, so a mounted image (whose server holds its lock) is refused.
// Read-only when `read_only` (a dry run): locked shared.
std::expected<std::shared_ptr<ostrel_fs::dev::HostFileDevice>, std::string> open_image_for_update(
    const std::string& image, bool read_only);

// The length in bytes of the file at `path`, a block device's included.
std::expected<uint64_t, std::string> image_length(const std::string& path);

// Saves the undo file at `undo_path` (when given; an existing file there is
// refused, so an earlier undo file is never lost), then writes `changes`.
// The reason is one line naming what failed and what state the image is in.
std::expected<void, std::string> write_changes(
    ostrel_fs::dev::Device& device, const std::string& image,
    const std::vector<ostrel_fs_sfs::repair::BlockChange>& changes,
    const std::optional<std::string>& undo_path);

// Writes `bytes` to a new file at `path`: into a temporary file beside it,
// flushed, then linked to `path` (refused when `path` exists) and the folder
// flushed.
std::expected<void, std::string> write_new_file(const std::string& path,
                                                const std::vector<uint8_t>& bytes);

}  // namespace tamblet
