#pragma once
// What `pack` packs: the tree of a host folder or of a tar archive, the
// device table's devices added, its times settled (src/pack/pack_dates.hpp);
// and how its files' content reaches the volume. Whatever the source, the
// same tree gives the same image.

#include <memory>
#include <optional>
#include <string>

#include "ostrel-fs/src/vfs.hpp"
#include "src/pack/pack.hpp"
#include "src/pack/pack_tree.hpp"
#include "src/pack/pack_write.hpp"
#include "src/pack/tar_tree.hpp"

namespace tamblet {

class PackSource {
 public:
  // Scans the folder or reads the archive `options` names. Warnings (skipped
  // entries) go to `warn`.
  static HostResult<PackSource> scan(const PackOptions& options, const ScanWarning& warn);

  const Tree& tree() const noexcept { return archive_ ? archive_->tree : folder_; }
  // Whether the stored times are the entries' (kept or set), not 0.
  bool timed() const noexcept { return timed_; }
  // "src" or "x.tar": what messages about the source name.
  const std::string& name() const noexcept { return name_; }

  // Writes the tree into the volume's root directory.
  HostResult<void> write(ostrel_fs::vfs::INode& root, const WriteOptions& options) const;

 private:
  Tree& mutable_tree() noexcept { return archive_ ? archive_->tree : folder_; }

  std::string name_;
  Tree folder_;
  std::optional<ArchiveTree> archive_;
  bool timed_ = false;
};

}  // namespace tamblet
