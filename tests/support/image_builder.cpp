/*
 * Formats a host file as a volume and grows a tree in it for tests. The constructor leaves the
 * volume and its root behind; the creating calls take a parent inode and return the new one, so a
 * tree is built from root() downwards. Failures are reported to gtest without stopping the test,
 * and a failed creation yields a null inode.
 */
#include "support/image_builder.hpp"

#include <gtest/gtest.h>

#include <span>

#include "ostrel-fs/src/dev/std_impl.hpp"

namespace tamblet_test {

namespace fs = std::filesystem;
using ostrel_fs::vfs::FileType;

namespace {
InodeRef checked(ostrel_fs::vfs::FsResult<InodeRef> made, std::string_view name) {
  EXPECT_TRUE(made.has_value()) << "cannot make " << name;
  return made ? *made : nullptr;
}

void write_content(const InodeRef& inode, std::string_view content) {
  // A null inode was already reported by `checked`, so it is passed over here; empty content
  // leaves the new inode without a write.
  if (!inode || content.empty()) return;
  const auto written = inode->write_at(
      0, std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  EXPECT_TRUE(written.has_value());
}
}  // namespace

// On either failure root() stays null. The calls below dereference their parent, so it must not be
// passed on to them.
ImageBuilder::ImageBuilder(const fs::path& image, uint64_t capacity) {
  write_host_text(image, "");
  auto device = ostrel_fs::dev::HostFileDevice::open_existing(image);
  if (!device) {
    ADD_FAILURE() << "cannot open " << image;
    return;
  }
  auto volume = ostrel_fs_sfs::SimpleFileSystem::create(std::move(*device), capacity);
  if (!volume) {
    ADD_FAILURE() << "cannot format " << image;
    return;
  }
  volume_ = std::move(*volume);
  root_ = volume_->root_inode();
}

InodeRef ImageBuilder::root() const { return root_; }

InodeRef ImageBuilder::dir(const InodeRef& parent, std::string_view name) {
  return checked(parent->create(name, FileType::Dir, 0755), name);
}

InodeRef ImageBuilder::file(const InodeRef& parent, std::string_view name,
                            std::string_view content) {
  InodeRef inode = checked(parent->create(name, FileType::File, 0644), name);
  write_content(inode, content);
  return inode;
}

InodeRef ImageBuilder::symlink(const InodeRef& parent, std::string_view name,
                               std::string_view target) {
  InodeRef inode = checked(parent->create(name, FileType::SymLink, 0777), name);
  write_content(inode, target);
  return inode;
}

InodeRef ImageBuilder::chardev(const InodeRef& parent, std::string_view name,
                               uint64_t device_id) {
  return checked(parent->create2(name, FileType::CharDevice, 0644, device_id), name);
}

void ImageBuilder::link(const InodeRef& parent, std::string_view name, const InodeRef& target) {
  EXPECT_TRUE(parent->link(name, target).has_value()) << "cannot link " << name;
}

// Resets only the builder's own references; an InodeRef the test still holds is not released.
// Calling it again, as the destructor does, has no effect.
void ImageBuilder::close() {
  root_.reset();
  volume_.reset();
}

uint64_t inode_id(const InodeRef& inode) {
  const auto metadata = inode->metadata();
  EXPECT_TRUE(metadata.has_value());
  // 0 can't be mistaken for an inode, since block 0 holds the super block.
  return metadata ? metadata->inode_id : 0;
}

}  // namespace tamblet_test
