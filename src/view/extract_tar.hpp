#pragma once
// `tamblet extract IMAGE -`: the image's whole tree as a tar archive (POSIX
// pax) on standard output, so `tamblet extract img - | tar -t` works and
// `pack --tar` reads it back.

#include "ostrel-fs-sfs/src/image_reader.hpp"
#include "src/cli/verb.hpp"

namespace tamblet {

// Writes the tree of `reader`'s image to standard output as a tar archive:
// folders, files with their content, symbolic links, and an inode's second
// and later names as hard links to its first. Members are named relative to
// the root ("etc/hosts"), carry the image's modification times, and modes
// 0755 for folders, 0644 for files and 0777 for links (the image keeps no
// permissions). Devices are skipped with a warning; damage is reported and
// the member it concerns left out, as extraction into a folder does. Returns
// the exit status.
int extract_to_tar(const ostrel_fs_sfs::ImageReader& reader, Report& report);

}  // namespace tamblet
