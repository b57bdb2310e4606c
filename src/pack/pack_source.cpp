/*
 * Turns the pack options into one tree with settled times, then writes that tree into a volume.
 * Scanning works out the date policy and reads the device table first, so a bad value in either
 * fails before the source is read. The folder or archive follows, then the table's devices. From
 * then on, whether archive_ holds a value decides which tree is used and where file content comes
 * from.
 */
#include "src/pack/pack_source.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

#include "src/pack/device_table.hpp"
#include "src/pack/pack_dates.hpp"

namespace tamblet {

namespace {

HostResult<DatePolicy> date_policy(const PackOptions& options) {
  DatePolicy policy;
  policy.fixed = options.time;
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  // Without keep_times, or with a fixed time, even a malformed variable is ignored; an empty one
  // counts as unset.
  if (options.keep_times && !options.time && epoch != nullptr && *epoch != '\0') {
    auto latest = parse_epoch(epoch, "SOURCE_DATE_EPOCH");
    if (!latest) return std::unexpected(HostError{"cannot pack: " + latest.error()});
    policy.latest = *latest;
  }
  return policy;
}

// Drops the warning a folder scan gives for an entry the device table makes,
// and counts it.
class DeviceWarnings {
 public:
  DeviceWarnings(const std::string& source, const DeviceTable* table, const ScanWarning& warn)
      : warn_(warn) {
    if (!table) return;
    for (const DeviceLine& device : table->devices) {
      // The closing colon and space keep a device "tty" from also matching the warning for "tty1".
      prefixes_.push_back(fmt::format("warning: skipping {}: ", join_path(source, device.path)));
    }
  }

  ScanWarning filter() {
    // The callback refers to this object, and through it to the caller's `warn`, so both must
    // outlive the scan.
    return [this](const std::string& line) {
      for (const std::string& prefix : prefixes_) {
        if (line.starts_with(prefix)) {
          replaced_ += 1;
          return;
        }
      }
      if (warn_) warn_(line);
    };
  }

  uint64_t replaced() const noexcept { return replaced_; }

 private:
  const ScanWarning& warn_;
  std::vector<std::string> prefixes_;
  uint64_t replaced_ = 0;
};

}  // namespace

HostResult<PackSource> PackSource::scan(const PackOptions& options, const ScanWarning& warn) {
  auto dates = date_policy(options);
  if (!dates) return std::unexpected(dates.error());
  std::optional<DeviceTable> table;
  if (!options.devices.empty()) {
    auto read = read_device_table(options.devices);
    if (!read) return std::unexpected(read.error());
    table = std::move(*read);
  }
  PackSource source;
  source.timed_ = options.keep_times || options.time.has_value();
  if (!options.archive.empty()) {
    source.name_ = options.archive == "-" ? "standard input" : options.archive;
    ArchiveScan scan{options.archive, options.image, nullptr, warn};
    if (table) scan.devices = [&table](const std::string& path) { return table->names(path); };
    auto archive = scan_archive(scan);
    if (!archive) return std::unexpected(archive.error());
    source.archive_ = std::move(*archive);
  } else {
    source.name_ = options.source;
    DeviceWarnings warnings(options.source, table ? &*table : nullptr, warn);
    auto folder = scan_tree(options.source, warnings.filter());
    if (!folder) return std::unexpected(folder.error());
    source.folder_ = std::move(*folder);
    // The scan counted these entries as skipped, but the table supplies them: three skipped with
    // two replaced leaves one.
    source.folder_.counts.skipped -= warnings.replaced();
  }
  if (table) {
    if (auto added = add_devices(source.mutable_tree(), *table); !added) return std::unexpected(added.error());
  }
  // Runs after add_devices so that the device entries' times are settled too.
  apply_dates(source.mutable_tree(), *dates);
  return source;
}

HostResult<void> PackSource::write(ostrel_fs::vfs::INode& root, const WriteOptions& options) const {
  WriteOptions timed = options;
  // Replaces whatever the caller set, so that times fixed by --time are stored just as kept ones
  // are.
  timed.keep_times = timed_;
  if (!archive_) return write_tree(name_, folder_, root, timed);
  const ArchiveTree& archive = *archive_;
  const FileContent content = [&archive](const TreeEntry& file, ostrel_fs::vfs::INode& inode,
                                         const CopyProgress& progress) {
    return archive.content.copy_into(inode, archive.content_of(file), file.size, progress);
  };
  return write_tree_from(name_, archive.tree, content, root, timed);
}

}  // namespace tamblet
