/*
 * Parses a device table into checked lines, then inserts one character device per line into the
 * pack tree. Reading stops at the first bad line, and its message names the table and the line
 * number. Whether a path fits the tree is known only when the devices are added, so each
 * DeviceLine keeps its line number for that. Lookup and insertion both rely on a folder's children
 * being sorted by name.
 */
#include "src/pack/device_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "src/pack/tar_member_path.hpp"

namespace tamblet {

namespace {

HostError line_error(const DeviceTable& table, size_t line, std::string_view why) {
  return {fmt::format("cannot pack: {} line {}: {}", table.file, line, why)};
}

HostResult<DeviceLine> parse_line(const DeviceTable& table, const std::string& text, size_t line) {
  std::istringstream fields(text);
  std::string path, type, id, extra;
  fields >> path >> type >> id;
  // An empty id means fewer than three fields; a fourth field, even a trailing remark, is refused
  // too. Past this check path is not empty, so path.front() below is valid.
  if (id.empty() || (fields >> extra)) return std::unexpected(line_error(table, line, "expected PATH c ID"));
  if (type != "c") {
    return std::unexpected(line_error(table, line, "only character devices (c) can be made"));
  }
  DeviceLine device;
  device.line = line;
  // from_chars stops at the first character that is not a digit: "12x" yields 12, and only the
  // comparison of end refuses it.
  const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), device.id);
  if (error != std::errc() || end != id.data() + id.size()) {
    return std::unexpected(line_error(table, line, "the id is not a decimal number below 2^64"));
  }
  auto names = member_path(std::string_view(path).substr(path.front() == '/' ? 1 : 0));
  if (!names) return std::unexpected(line_error(table, line, fmt::format("{}: {}", path, names.error())));
  if (names->empty()) return std::unexpected(line_error(table, line, "the root cannot be a device"));
  device.names = std::move(*names);
  // Joined without a leading '/', so "/dev/null" and "dev/null" give the same path and count as
  // duplicates.
  for (const std::string& name : device.names) device.path += (device.path.empty() ? "" : "/") + name;
  return device;
}

TreeEntry* find_child(TreeEntry& dir, const std::string& name) {
  const auto at = std::lower_bound(dir.children.begin(), dir.children.end(), name,
                                   [](const TreeEntry& e, const std::string& n) { return e.name < n; });
  return at != dir.children.end() && at->name == name ? &*at : nullptr;
}

}  // namespace

HostResult<DeviceTable> read_device_table(const std::string& file) {
  DeviceTable table;
  table.file = file;
  std::ifstream in(file);
  if (!in) return std::unexpected(host_error("cannot open", file, errno));
  std::string text;
  for (size_t line = 1; std::getline(in, text); ++line) {
    const size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos || text[start] == '#') continue;
    auto device = parse_line(table, text, line);
    if (!device) return std::unexpected(device.error());
    if (!table.paths.insert(device->path).second) {
      return std::unexpected(line_error(table, line, fmt::format("{} is named twice", device->path)));
    }
    table.devices.push_back(std::move(*device));
  }
  // getline ends the loop at end of file and on a read error alike; bad() tells them apart.
  if (in.bad()) return std::unexpected(host_error("cannot read", file, errno));
  return table;
}

HostResult<void> add_devices(Tree& tree, const DeviceTable& table) {
  for (const DeviceLine& device : table.devices) {
    TreeEntry* dir = &tree.root;
    // The last name is left out: for dev/null only dev is looked up, and a single name goes
    // straight into the root.
    for (size_t i = 0; i + 1 < device.names.size(); ++i) {
      dir = find_child(*dir, device.names[i]);
      if (dir == nullptr || dir->kind != TreeEntryKind::Dir) {
        return std::unexpected(line_error(table, device.line,
                                          fmt::format("{}: no such directory in the tree", device.path)));
      }
    }
    const std::string& name = device.names.back();
    if (find_child(*dir, name) != nullptr) {
      return std::unexpected(line_error(table, device.line, fmt::format("{} is already in the tree", device.path)));
    }
    // Inserting at the lower bound keeps the children sorted for later binary searches.
    const auto at = std::lower_bound(dir->children.begin(), dir->children.end(), name,
                                     [](const TreeEntry& e, const std::string& n) { return e.name < n; });
    TreeEntry& entry = *dir->children.emplace(at);
    entry.name = name;
    entry.kind = TreeEntryKind::CharDevice;
    entry.device = device.id;
    tree.counts.devices += 1;
  }
  return {};
}

}  // namespace tamblet
