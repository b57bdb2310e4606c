#pragma once
// A device table: the character devices `pack --devices FILE` makes, since a
// folder or an archive packed without root cannot hold them as they are.
//
// One device per line, fields separated by blanks:
//   PATH c ID
// PATH inside the image (a leading '/' is optional; it may not leave the
// root), "c" for a character device (the only kind the format has), ID the
// decimal device id the inode stands for. Empty lines and lines starting with
// '#' are ignored. The folders on PATH must be in the tree; PATH itself must
// not be, unless the source had a device, FIFO or socket there, which the
// table's device then replaces (without the warning a skipped one gets).

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "src/host/host_file.hpp"
#include "src/pack/pack_tree.hpp"

namespace tamblet {

struct DeviceLine {
  // The names from the root down, and them joined by '/'.
  std::vector<std::string> names;
  std::string path;
  uint64_t id = 0;
  size_t line = 0;
};

struct DeviceTable {
  std::string file;
  std::vector<DeviceLine> devices;
  std::set<std::string> paths;

  bool names(const std::string& path) const { return paths.contains(path); }
};

// Reads and checks the table in `file`.
HostResult<DeviceTable> read_device_table(const std::string& file);

// Adds the table's devices to the tree (kind CharDevice).
HostResult<void> add_devices(Tree& tree, const DeviceTable& table);

}  // namespace tamblet
