#pragma once
// Small helpers shared by the directory code and the formatting code: building
// and reading entries, and the few record facts the directory operations ask.

#include <array>
#include <optional>
#include <string_view>

#include "ostrel-fs-sfs/src/lib/volume_impl.hpp"
#include "ostrel-fs/src/util/utf8.hpp"

namespace ostrel_fs_sfs::dir_entries {

using structs::DIR_ENTRY_SIZE;
using structs::DiskDirEntry;

// Size of a directory with only "." and "..".
inline constexpr uint64_t EMPTY_DIR_SIZE = 2 * DIR_ENTRY_SIZE;
// Link counts are 16 bits wide on disk.
inline constexpr uint16_t MAX_LINKS = UINT16_MAX;

inline bool is_dot_name(std::string_view name) { return name == "." || name == ".."; }

// A name the entry format can hold and give back: at most 255 bytes of valid
// UTF-8 without a zero byte (a zero byte would end the stored text early, and
// an invalid text could never be found or listed again).
inline bool name_fits(std::string_view name) {
  return name.size() <= structs::Str256::MAX_LEN && name.find('\0') == std::string_view::npos &&
         ostrel_fs::util::is_valid_utf8(name);
}

// The entry naming inode `id` as `name`; `name` must fit.
inline DiskDirEntry make_entry(INodeId id, std::string_view name) {
  return DiskDirEntry{static_cast<uint32_t>(id), *structs::Str256::from_text(name)};
}

// Entry `index` of `dir`, read through the content path; nothing when the
// content does not hold it whole (a damaged directory).
inline std::optional<DiskDirEntry> read_entry(INodeImpl& dir, uint64_t index) {
  std::array<uint8_t, DiskDirEntry::ENCODED_SIZE> bytes{};
  const auto read = dir._read_at(index * DIR_ENTRY_SIZE, bytes);
  if (!read || *read != bytes.size()) return std::nullopt;
  return DiskDirEntry::decode(bytes);
}

inline bool is_dir(INodeImpl& inode) {
  return inode.disk_inode.read()->get().file_type == structs::DiskFileType::Dir;
}

inline uint16_t links_of(INodeImpl& inode) { return inode.disk_inode.read()->get().nlinks; }

inline void add_link(INodeImpl& inode) { inode.disk_inode.write()->get_mut().nlinks += 1; }

// Whether a directory holds more than "." and "..".
inline bool holds_entries(INodeImpl& dir) {
  return dir.disk_inode.read()->get().size > EMPTY_DIR_SIZE;
}

}  // namespace ostrel_fs_sfs::dir_entries
