#pragma once
// Writes a scanned host tree into the root directory of a volume.
//
// Walk order: depth first from the root; in every directory the entries are
// made in bytewise name order, and a subdirectory's whole subtree is written
// as soon as the subdirectory is made, before its next sibling. Files get
// their content streamed from the host (at most the length the scan saw),
// symbolic links their target text, and a second name of a host inode becomes
// a link to the inode made for its first name. Inode times stay 0 unless
// `keep_times` asks for the host's modification times (stored as all three
// times). The host tree is opened again entry by entry, by readers that run
// ahead of the writer on other threads (src/pack/read_ahead.hpp): an entry that
// is no longer the inode the scan saw stops the walk. Empty files are not
// opened again.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "ostrel-fs/src/vfs.hpp"
#include "src/host/host_file.hpp"
#include "src/pack/pack_tree.hpp"

namespace tamblet {

// Fills the new, empty `inode` with the content of File entry `file`.
using FileContent = std::function<std::expected<uint64_t, CopyError>(
    const TreeEntry& file, ostrel_fs::vfs::INode& inode, const CopyProgress& progress)>;

struct WriteOptions {
  bool keep_times = false;
  // Told of every content byte written (files and symbolic links).
  CopyProgress progress;
  // Asked before each entry; once it answers true the walk ends with an
  // error (the caller knows why).
  std::function<bool()> stop;
};

// Errors name the host path ("cannot pack src/a/b: NoDeviceSpace").
HostResult<void> write_tree(const std::string& source, const Tree& tree,
                            ostrel_fs::vfs::INode& root, const WriteOptions& options);

// Writes a tree that has no host folder behind it (an archive's): file
// content comes from `content`; `source` only names paths in messages.
HostResult<void> write_tree_from(const std::string& source, const Tree& tree,
                                 const FileContent& content, ostrel_fs::vfs::INode& root,
                                 const WriteOptions& options);

}  // namespace tamblet
