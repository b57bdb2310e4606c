#pragma once
// What every client of the format agrees a sound image satisfies: which
// blocks may hold content, which type codes exist, how `blocks` follows from
// `size`, and what a directory entry's name may be. The live volume, the
// validating reader and the checker each word and handle a broken rule in
// their own way, but they all ask these.

#include <cstdint>
#include <optional>
#include <string_view>

#include "ostrel-fs-sfs/src/format/geometry.hpp"
#include "ostrel-fs-sfs/src/format/records.hpp"

namespace ostrel_fs_sfs::format {

// Whether `block` may hold content, an index block or an inode other than the
// root: past the system blocks, inside the volume and described by its free
// map.
inline bool is_data_block(const Geometry& geometry, uint64_t block) noexcept {
  return block >= geometry.first_data_block() && block < geometry.end_block();
}

// Whether `code` is one of the five types an inode can have (1 to 5).
constexpr bool is_known_type(uint16_t code) noexcept {
  return code >= static_cast<uint16_t>(structs::DiskFileType::File) &&
         code <= static_cast<uint16_t>(structs::DiskFileType::BlockDevice);
}
constexpr bool is_known_type(structs::DiskFileType type) noexcept {
  return is_known_type(static_cast<uint16_t>(type));
}

// Whether a record's `blocks` is what its `size` needs: ceil(size / 4096).
constexpr bool blocks_match_size(uint64_t blocks, uint64_t size) noexcept {
  return blocks == blocks_for_size(size);
}

// The most content blocks any record can have: a `size` is 32 bits wide.
inline constexpr uint64_t MAX_CONTENT_BLOCKS = blocks_for_size(structs::MAX_FILE_SIZE);

// What is wrong with the name of entry `index` of a directory.
enum class NameProblem : uint8_t {
  NoTerminator,  // no zero byte in the 256 bytes
  InvalidUtf8,
  NotDot,        // entry 0 is not "."
  NotDotDot,     // entry 1 is not ".."
  DotOutOfPlace, // "." or ".." after entry 1
  Empty,
  HoldsSlash,
};

// The problem of the name stored in entry `index`, or nothing: the text
// checks come first, then the place of "." and "..", then the name's own
// rules. Repeated names and the inode number are the caller's to judge.
std::optional<NameProblem> entry_name_problem(uint64_t index, const structs::Str256& name);

// The name's bytes before the first zero byte, all 256 when there is none.
std::string_view raw_name(const structs::Str256& name) noexcept;

}  // namespace ostrel_fs_sfs::format
