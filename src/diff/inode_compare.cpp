/*
 * Compares two inodes and gathers what differs into one Comparison. Record fields are noted first,
 * then the target of a symbolic link, then the times, so the resulting list keeps that order.
 * Targets and file bytes are read through the reader and the content comparer. A read that fails
 * adds a fault with its image number to the damage list and leaves that part out of the result.
 */
#include "src/diff/inode_compare.hpp"

#include <optional>

namespace tamblet::diff {

namespace {

using ostrel_fs_sfs::structs::DiskFileType;
using ostrel_fs_sfs::structs::DiskInode;

void note(std::vector<FieldChange>& fields, const char* field, FieldValue old_value,
          FieldValue new_value) {
  if (old_value != new_value) fields.push_back({field, std::move(old_value), std::move(new_value)});
}

std::vector<FieldChange> record_fields(const DiskInode& a, const DiskInode& b) {
  std::vector<FieldChange> fields;
  note(fields, "type", std::string(ostrel_fs_sfs::type_name(a.file_type)),
       std::string(ostrel_fs_sfs::type_name(b.file_type)));
  note(fields, "size", uint64_t{a.size}, uint64_t{b.size});
  note(fields, "blocks", uint64_t{a.blocks}, uint64_t{b.blocks});
  note(fields, "links", uint64_t{a.nlinks}, uint64_t{b.nlinks});
  return fields;
}

void note_times(std::vector<FieldChange>& fields, const DiskInode& a, const DiskInode& b) {
  note(fields, "atime", Time{a.atime_seconds, a.atime_nanoseconds},
       Time{b.atime_seconds, b.atime_nanoseconds});
  note(fields, "mtime", Time{a.mtime_seconds, a.mtime_nanoseconds},
       Time{b.mtime_seconds, b.mtime_nanoseconds});
  note(fields, "ctime", Time{a.ctime_seconds, a.ctime_nanoseconds},
       Time{b.ctime_seconds, b.ctime_nanoseconds});
}

std::optional<std::string> target_of(const ImageTree& tree, int image, const TreeInode& link,
                                     const std::string& path, std::vector<SideDamage>& damage) {
  auto target = tree.reader().symlink_target(link.record);
  if (target) return std::move(*target);
  damage.push_back({image, {path, target.error()}});
  return std::nullopt;
}

void note_target(const Sides& sides, const TreeInode& a, const TreeInode& b,
                 const std::string& path, std::vector<SideDamage>& damage,
                 std::vector<FieldChange>& fields) {
  // Both targets are read before either is tested, so a fault in image 1 does not hide one in
  // image 2. With either target missing no field is noted, because an unread target is no evidence
  // of a change.
  const auto old_target = target_of(sides.one, 1, a, path, damage);
  const auto new_target = target_of(sides.two, 2, b, path, damage);
  if (old_target && new_target) note(fields, "target", *old_target, *new_target);
}

bool is_file(const TreeInode& inode) { return inode.record.disk.file_type == DiskFileType::File; }

void compare_content(const Sides& sides, const TreeInode& a, const TreeInode& b, bool ranges,
                     const std::string& path, std::vector<SideDamage>& damage, Comparison& out) {
  const uint64_t size = a.record.disk.size;
  // Files of 100 and 120 bytes skip this test: the size field already makes the pair differ, and
  // content stays NotCompared. Their ranges are still looked for when asked.
  if (size == b.record.disk.size) {
    auto same = sides.content.same(a, b, size);
    if (!same) {
      // Returning here also skips the range search, so a pair that cannot be read keeps
      // NotCompared and no ranges.
      damage.push_back({same.error().image, {path, same.error().fault}});
      return;
    }
    out.content = *same ? ContentVerdict::Same : ContentVerdict::Differs;
    if (*same) return;
  }
  if (!ranges) return;
  auto found = sides.content.ranges(a, b);
  if (!found) {
    damage.push_back({found.error().image, {path, found.error().fault}});
    return;
  }
  out.ranges = std::move(*found);
}

}  // namespace

Comparison compare_inodes(const Sides& sides, const TreeInode& a, const TreeInode& b, bool ranges,
                          const std::string& path, std::vector<SideDamage>& damage) {
  Comparison out;
  const DiskInode& old_disk = a.record.disk;
  const DiskInode& new_disk = b.record.disk;
  out.fields = record_fields(old_disk, new_disk);
  const bool same_type = old_disk.file_type == new_disk.file_type;
  // An inode without a block map had its fault recorded during the tree walk, so its target is not
  // read.
  if (same_type && old_disk.file_type == DiskFileType::SymLink && a.map && b.map) {
    note_target(sides, a, b, path, damage, out.fields);
  }
  note_times(out.fields, old_disk, new_disk);
  if (same_type && is_file(a) && a.map && b.map) compare_content(sides, a, b, ranges, path, damage, out);
  return out;
}

}  // namespace tamblet::diff
