#pragma once
// The read-only side the inspecting verbs (info, ls, stat, cat, extract,
// verify) share: opening an image and a path in it, the texts for damage met
// on a walk, and content read in pieces. The walk extract and verify make
// beside a host tree is in src/view/tree_walk.hpp.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ostrel-fs-sfs/src/image_reader.hpp"
#include "src/cli/verb.hpp"

namespace tamblet {

// `DIR: entry I named "NAME": FAULT` for a damaged entry of the directory at
// `dir` (`DIR: entry I: FAULT` for a partial entry, which has no name).
std::string entry_fault_text(std::string_view dir, const ostrel_fs_sfs::DirEntry& entry);

// Opens the image file at `path` read-only and reads its super block. On
// failure the reason is reported ("VERB: PATH: ...") and nothing is returned;
// the verb then ends with EXIT_UNUSABLE.
std::optional<ostrel_fs_sfs::ImageReader> open_image(Report& report, const std::string& path);

// The image opened read-only and what a path names in it.
struct OpenedPath {
  ostrel_fs_sfs::ImageReader reader;
  ostrel_fs_sfs::ResolvedPath found;
};

// Opens the image file at `image` read-only and looks `path` up in it. On
// failure the reason is reported and the status the verb ends with is
// returned: EXIT_UNUSABLE when the image cannot be used (see open_image),
// EXIT_FAILED when `path` names nothing or a record on the way is damaged.
std::expected<OpenedPath, int> open_path(Report& report, const std::string& image,
                                         const std::string& path);

// The path of entry `name` of the directory at `dir` (both in the image).
std::string child_path(const std::string& dir, const std::string& name);

// Whether an inode of `type` is a device, which a copy of the tree out of the
// image cannot hold; if so the warning "PATH: character device skipped" (or
// block device) is reported.
bool skipped_as_device(Report& report, std::string_view path,
                       ostrel_fs_sfs::structs::DiskFileType type);

// "PATH: directory inode N is DONE already (a directory cycle or a second
// link to a directory)": a walk met directory `dir` at `path` a second time.
std::string met_again_text(std::string_view path, uint64_t dir, std::string_view done);

// Content bytes read from the image at a time, so memory stays bounded
// whatever a file's size.
inline constexpr uint64_t CONTENT_PIECE = 1 << 20;

// Reads the content of `file` through `map` in order, CONTENT_PIECE bytes at
// a time (the last piece shorter), and hands each piece with its offset to
// `take`, which returns false to stop there. Returns the fault that stopped
// the reading, if any.
ostrel_fs_sfs::ImageResult<void> read_in_pieces(
    const ostrel_fs_sfs::ImageReader& reader, const ostrel_fs_sfs::InodeRecord& file,
    const ostrel_fs_sfs::BlockMap& map,
    const std::function<bool(uint64_t at, std::span<const uint8_t> piece)>& take);

}  // namespace tamblet
