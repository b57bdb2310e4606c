/*
 * Opens an image file and resolves paths in it, builds the message texts for damaged or repeated
 * entries, and streams file content through one reused buffer. Opening goes in two stages, host
 * file then image reader, and a failure at either is reported here, so callers only pass on the
 * status. The text helpers return strings and leave the reporting to the caller.
 */
#include "src/view/image_open.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "ostrel-fs/src/dev/std_impl.hpp"

namespace tamblet {

std::string entry_fault_text(std::string_view dir, const ostrel_fs_sfs::DirEntry& entry) {
  const std::string fault = entry.fault ? entry.fault->message : "sound";
  // Both conditions count: an entry with an empty name but another fault still prints as named "".
  if (entry.name.empty() && entry.fault && entry.fault->code == ostrel_fs_sfs::format::FaultCode::DirectorySize) {
    return fmt::format("{}: entry {}: {}", dir, entry.index, fault);
  }
  return fmt::format("{}: entry {} named \"{}\": {}", dir, entry.index, entry.name, fault);
}

std::optional<ostrel_fs_sfs::ImageReader> open_image(Report& report, const std::string& path) {
  auto device = ostrel_fs::dev::HostFileDevice::open_read_only(path);
  if (!device) {
    report.error(cannot_open_text(path, device.error()));
    return std::nullopt;
  }
  auto reader = ostrel_fs_sfs::ImageReader::open(std::move(*device));
  if (!reader) {
    report.error(fmt::format("{}: {}", path, reader.error().message));
    return std::nullopt;
  }
  return std::move(*reader);
}

std::expected<OpenedPath, int> open_path(Report& report, const std::string& image,
                                         const std::string& path) {
  auto reader = open_image(report, image);
  if (!reader) return std::unexpected(EXIT_UNUSABLE);
  auto found = reader->resolve(path);
  if (!found) {
    report.error(found.error().message);
    return std::unexpected(report.status());
  }
  // The reader moves out together with the result, so the image stays usable after this function
  // returns.
  return OpenedPath{std::move(*reader), std::move(*found)};
}

std::string child_path(const std::string& dir, const std::string& name) {
  // The root already ends in a slash: "/" and "etc" give "/etc", while "/etc" and "hosts" give
  // "/etc/hosts".
  return dir == "/" ? "/" + name : dir + "/" + name;
}

bool skipped_as_device(Report& report, std::string_view path,
                       ostrel_fs_sfs::structs::DiskFileType type) {
  using ostrel_fs_sfs::structs::DiskFileType;
  if (type != DiskFileType::CharDevice && type != DiskFileType::BlockDevice) return false;
  const std::string_view kind = type == DiskFileType::CharDevice ? "character" : "block";
  report.warning(fmt::format("{}: {} device skipped", path, kind));
  return true;
}

std::string met_again_text(std::string_view path, uint64_t dir, std::string_view done) {
  return fmt::format("{}: directory inode {} is {} already (a directory cycle or a second link "
                     "to a directory)",
                     path, dir, done);
}

ostrel_fs_sfs::ImageResult<void> read_in_pieces(
    const ostrel_fs_sfs::ImageReader& reader, const ostrel_fs_sfs::InodeRecord& file,
    const ostrel_fs_sfs::BlockMap& map,
    const std::function<bool(uint64_t at, std::span<const uint8_t> piece)>& take) {
  const uint64_t size = file.disk.size;
  // An empty file gives an empty buffer, but the loop is then not entered, so the zero step does
  // no harm.
  std::vector<uint8_t> buffer(std::min(size, CONTENT_PIECE));
  for (uint64_t at = 0; at < size; at += buffer.size()) {
    // For 2621440 bytes the pieces are 1048576, 1048576 and 524288.
    const auto piece = std::span(buffer).first(std::min(CONTENT_PIECE, size - at));
    if (auto read = reader.read_content(file, map, at, piece); !read) return read;
    // The next round overwrites the buffer, so `take` must copy what it keeps. Stopping here still
    // returns success.
    if (!take(at, piece)) break;
  }
  return {};
}

}  // namespace tamblet
