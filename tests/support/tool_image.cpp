/*
 * Runs the built tool to make an image from host files, and reads images back through the library.
 * OpenedImage holds the volume and its root for lookups by name, while `image_problems` opens the
 * file separately and turns the checker's report into strings. Opening and lookup failures throw,
 * whereas a tool failure or a short read is recorded as a test failure and the function still
 * returns.
 */
#include "support/tool_image.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "ostrel-fs-sfs/src/check.hpp"
#include "ostrel-fs-sfs/src/volume.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"
#include "support/host_files.hpp"
#include "support/run_binary.hpp"

namespace tamblet_test {

namespace fs = std::filesystem;

// With no files the source folder is still created, so the tool packs an empty folder.
std::string make_tool_image(const fs::path& dir, const HostTree& files, const std::string& source) {
  fs::create_directories(dir / source);
  for (const auto& [name, bytes] : files) write_host_text(dir / source / name, bytes);
  const fs::path image = dir / "sfs.img";
  write_host_text(image, "");
  const Outcome made =
      run_tamblet({"-s", dir / source, "-t", dir, "-n", "sfs.img", "create"});
  EXPECT_EQ(made.status, 0) << made.err;
  return image;
}

OpenedImage::OpenedImage(const fs::path& image) {
  // Only read: the tool may read the image meanwhile.
  auto device =
      ostrel_fs::dev::HostFileDevice::open_existing(image, ostrel_fs::dev::ImageLock::Shared);
  if (!device) throw std::runtime_error("cannot open " + image.string());
  auto opened = ostrel_fs_sfs::SimpleFileSystem::open(std::move(*device));
  if (!opened) throw std::runtime_error("cannot mount " + image.string());
  volume = std::move(*opened);
  // `root` is declared after `volume` in the class, so it is released first.
  root = volume->root_inode();
}

std::shared_ptr<ostrel_fs::vfs::INode> OpenedImage::find(const std::string& name) const {
  auto inode = root->find(name);
  if (!inode) throw std::runtime_error("no entry " + name);
  return std::move(*inode);
}

std::vector<uint8_t> OpenedImage::content(const std::string& name) const {
  return content_of(*find(name), name);
}

// The buffer is sized from the metadata first. A failed read becomes UINT64_MAX, which cannot
// equal the buffer's size, so errors and short reads fail the same check.
std::vector<uint8_t> content_of(ostrel_fs::vfs::INode& inode, const std::string& what) {
  std::vector<uint8_t> bytes(inode.metadata().value().size);
  EXPECT_EQ(inode.read_at(0, bytes).value_or(UINT64_MAX), bytes.size()) << what;
  return bytes;
}

// An image that cannot be opened yields a problem too, so an empty list means that the check
// really ran.
std::vector<std::string> image_problems(const std::string& path) {
  auto device = ostrel_fs::dev::HostFileDevice::open_read_only(path);
  if (!device) return {"cannot open the image: " + device.error().message()};
  const auto report = ostrel_fs_sfs::check::check_volume(**device);
  std::vector<std::string> problems;
  if (!report.usable) problems.push_back("not a usable image");
  for (const auto& violation : report.violations) problems.push_back(violation.message);
  return problems;
}

}  // namespace tamblet_test
