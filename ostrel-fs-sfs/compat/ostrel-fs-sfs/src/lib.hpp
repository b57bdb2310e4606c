#pragma once
// The volume's header used to be installed under this name. It now is
// ostrel-fs-sfs/src/volume.hpp; this header keeps the old include path working
// for programs outside the project for one more release, and brings what the
// old one brought them: the volume, the vfs interfaces, the records and the
// short names the old header declared for them.
#include "ostrel-fs-sfs/src/format/records.hpp"
#include "ostrel-fs-sfs/src/volume.hpp"

namespace ostrel_fs_sfs {
using structs::DiskInode;
using structs::SuperBlock;
}  // namespace ostrel_fs_sfs
