#pragma once
// What `diff` found between two images, as plain records: the tree level
// (paths only in one image, moved, changed) and the layout level (super
// block fields, blocks taken, freed and rewritten). Images are numbered 1 and
// 2 in the order given; "old" values come from image 1 and "new" from image 2.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tamblet::diff {

// A time as stored: seconds and nanoseconds.
struct Time {
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  bool operator==(const Time&) const = default;
};

// A field's value: a number, a text (type words, symbolic-link targets, the
// info text) or a time.
using FieldValue = std::variant<uint64_t, std::string, Time>;

struct FieldChange {
  std::string field;  // "type", "size", "blocks", "links", "target", "atime", ...
  FieldValue old_value;
  FieldValue new_value;
};

// A path that only one image has.
struct OnlyIn {
  std::string path;
  uint64_t inode = 0;
  std::string type;
};

// An inode that kept its number and changed its name.
struct Moved {
  std::string from;
  std::string to;
  uint64_t inode = 0;
};

// Bytes `first` .. `last` of a file's content: different in both images, or
// present in one image only (`in` 1 or 2, 0 for both).
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
  int in = 0;
};

// Whether two contents hold the same bytes.
enum class ContentVerdict { NotCompared, Same, Differs };

// A path whose inode differs between the images.
struct Changed {
  std::string path;      // in image 1
  std::string new_path;  // in image 2 (the same unless it was moved)
  uint64_t inode_1 = 0;
  uint64_t inode_2 = 0;
  std::vector<FieldChange> fields;
  ContentVerdict content = ContentVerdict::NotCompared;
  // With --content: where the bytes differ.
  std::vector<ByteRange> ranges;
};

struct TreeChanges {
  std::vector<OnlyIn> only_in_1;
  std::vector<OnlyIn> only_in_2;
  std::vector<Moved> moved;
  std::vector<Changed> changed;

  bool empty() const {
    return only_in_1.empty() && only_in_2.empty() && moved.empty() && changed.empty();
  }
};

// What a block holds for its image.
enum class Role {
  Nothing,  // marked used, but no reachable inode claims it
  SuperBlock,
  FreeMap,
  Inode,
  Content,
  Directory,  // content of a directory
  Indirect,
  DoubleIndirect,
  SecondLevel,
};

// Who owns a block in one image: the inode (named by its first path) and the role.
struct Owner {
  Role role = Role::Nothing;
  uint64_t inode = 0;
  std::string path;
  bool operator==(const Owner&) const = default;
};

// Consecutive blocks first .. last with the same change and the same owners.
struct BlockRun {
  uint64_t first = 0;
  uint64_t last = 0;
  Owner owner_1;  // for freed and rewritten runs
  Owner owner_2;  // for taken and rewritten runs
};

struct BlockChanges {
  std::vector<FieldChange> super_block;
  std::vector<BlockRun> taken;      // free in image 1, used in image 2
  std::vector<BlockRun> freed;      // used in image 1, free in image 2
  std::vector<BlockRun> rewritten;  // used in both, bytes that mean something differ

  bool empty() const {
    return super_block.empty() && taken.empty() && freed.empty() && rewritten.empty();
  }
};

}  // namespace tamblet::diff
