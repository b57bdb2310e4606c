#pragma once
// The tree a tar archive holds, as the same `Tree` a folder scan gives, so
// that the image depends only on the tree and not on where it came from.
//
// The archive (ustar, pax or GNU; plain or compressed with anything libarchive
// reads: gzip, xz, zstd, bzip2) is read once, member by member, as tar
// extracts it: folders the archive does not list are made (time 0); a later
// member for the same path replaces the earlier one (a folder listed again
// keeps what it holds); a hard link names the file its target path holds at
// that point, and a link to a path no earlier member made is refused.
// Character and block devices, FIFOs and sockets are skipped with a warning,
// as the folder scan skips them, unless `devices` names the path. Names that
// leave the root are refused with the member's name. Once read, the tree is
// ordered as a folder scan orders it (bytewise names) and checked by the same
// rules (name length, UTF-8, file length, directory size).
//
// Each File entry's content is found through `ArchiveTree::content_of`.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "src/pack/pack_tree.hpp"
#include "src/pack/tar_content.hpp"

namespace tamblet {

struct ArchiveTree {
  Tree tree;
  ArchiveContent content;
  // The content offset of each File entry, by the `inode` of its id.
  std::vector<uint64_t> offsets;
  // The archive's descriptor when it was opened here; content may lie in it.
  HostFd archive;

  uint64_t content_of(const TreeEntry& file) const { return offsets.at(file.id.inode); }
};

struct ArchiveScan {
  // A file name, or "-" for standard input.
  std::string archive;
  // The image being made: a spool goes beside it.
  std::string image;
  // Whether a path (names joined by '/') is a device the table makes.
  std::function<bool(const std::string&)> devices;
  ScanWarning warn;
};

HostResult<ArchiveTree> scan_archive(const ArchiveScan& scan);

}  // namespace tamblet
