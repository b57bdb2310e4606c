#pragma once
// The one catalogue of what can be wrong with an image. Every client of the
// format (the live volume, the validating reader, the checker) reports damage
// as a `Fault`: a stable code from this catalogue, a one-line message in the
// client's words, and the inode, block and path it concerns where it has one.
// The codes never change meaning and their names (`fault_name`) are what
// machine-readable output shows; a new kind of damage gets a new code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel_fs_sfs::format {

// X(code, name): one line per kind of damage, grouped by what it concerns.
#define OSTREL_SFS_FAULT_CODES(X)                                                      \
  /* the super block */                                                               \
  X(SuperBlockUnreadable, "super_block_unreadable")                                  \
  X(NotSfs, "not_sfs")                                                                \
  X(FreeMapSize, "free_map_size")                                                     \
  X(TooFewBlocks, "too_few_blocks")                                                   \
  X(UnusedCount, "unused_count")                                                      \
  /* the free map */                                                                  \
  X(FreeMapUnreadable, "free_map_unreadable")                                         \
  X(SystemBlockFree, "system_block_free")                                             \
  X(FreeBeyondVolume, "free_beyond_volume")                                           \
  X(UsedButFree, "used_but_free")                                                     \
  X(Leaked, "leaked")                                                                 \
  /* an inode's record */                                                             \
  X(BadInodeNumber, "bad_inode_number")                                               \
  X(RootNotDirectory, "root_not_directory")                                           \
  X(UnknownType, "unknown_type")                                                      \
  X(BlocksAgainstSize, "blocks_against_size")                                         \
  X(TooManyBlocks, "too_many_blocks")                                                 \
  X(LinkCount, "link_count")                                                          \
  /* an inode's block map */                                                          \
  X(MissingIndexBlock, "missing_index_block")                                         \
  X(NeedlessIndexBlock, "needless_index_block")                                       \
  X(MissingBlock, "missing_block")                                                    \
  X(BlockOutsideVolume, "block_outside_volume")                                       \
  X(SystemBlockUsed, "system_block_used")                                             \
  X(BlockMarkedFree, "block_marked_free")                                             \
  X(BlockUsedTwice, "block_used_twice")                                               \
  X(BlockBeyondDevice, "block_beyond_device")                                         \
  X(BlockUnreadable, "block_unreadable")                                              \
  /* a directory */                                                                   \
  X(DirectorySize, "directory_size")                                                  \
  X(DotEntry, "dot_entry")                                                            \
  X(NameNoTerminator, "name_no_terminator")                                           \
  X(NameNotUtf8, "name_not_utf8")                                                     \
  X(NameEmpty, "name_empty")                                                          \
  X(EmptyEntry, "empty_entry")                                                        \
  X(NameHoldsSlash, "name_holds_slash")                                               \
  X(DotName, "dot_name")                                                              \
  X(NameRepeated, "name_repeated")                                                    \
  X(DirectoryCycle, "directory_cycle")                                                \
  X(DirectoryNamedTwice, "directory_named_twice")                                     \
  /* looking something up that the image does not have */                             \
  X(NotFound, "not_found")                                                            \
  X(NotDirectory, "not_directory")                                                    \
  X(NotSymlink, "not_symlink")                                                        \
  X(SymlinkTooLong, "symlink_too_long")

enum class FaultCode : uint8_t {
#define OSTREL_SFS_FAULT_ENUM(code, name) code,
  OSTREL_SFS_FAULT_CODES(OSTREL_SFS_FAULT_ENUM)
#undef OSTREL_SFS_FAULT_ENUM
};

// The code's stable name, e.g. "blocks_against_size".
std::string_view fault_name(FaultCode code) noexcept;

// What is wrong with a part of an image: one line of text without a trailing
// newline, which names the inode and/or block, and those numbers themselves.
// The text may hold names taken from the image as they are stored.
struct Fault {
  std::string message;
  std::optional<uint64_t> inode;
  std::optional<uint64_t> block;
  FaultCode code = FaultCode::NotFound;
  // The path in the image the fault was met at, where the client walked one.
  std::optional<std::string> path;

  bool operator==(const Fault&) const = default;
};

}  // namespace ostrel_fs_sfs::format
