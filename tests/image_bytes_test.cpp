// The bytes of built images stay what they have always been: a volume built
// through the library the way `create` builds it, and a host tree packed by
// the built `pack` binary, hashed and compared with the hashes those images
// had before the builders were made faster (a directory's block map looked up
// once per block rather than once per entry, files read ahead on other
// threads, empty files not opened). Any change to allocation order, entry
// layout or content placement shows here as a different hash.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ostrel-fs-sfs/src/volume.hpp"
#include "ostrel-fs/src/vfs.hpp"
#include "support/host_files.hpp"
#include "support/mem_device.hpp"
#include "support/run_binary.hpp"
#include "support/sfs_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel_fs::vfs::FileType;
using ostrel_fs::vfs::INode;
using tamblet_test::xorshift_bytes;

// Enough entries to take a directory past its direct blocks and its
// indirect block into double-indirect ones (16,316 entries fill 1036 blocks).
constexpr int MANY_ENTRIES = 17000;
// File lengths around every boundary of the block map.
constexpr uint64_t LENGTHS[] = {0,         1,          4095,       4096,        4097,
                                12 * 4096, 12 * 4096 + 1, 1036 * 4096, 1036 * 4096 + 7};

uint64_t fnv(std::span<const uint8_t> bytes) {
  uint64_t hash = 1469598103934665603ull;
  for (const uint8_t byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
  return hash;
}

void write_content(INode& file, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  const ostrel_fs::vfs::ContentSource source = [&](std::span<uint8_t> piece) {
    const size_t n = std::min(piece.size(), bytes.size() - done);
    std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(done), n, piece.begin());
    done += n;
    return ostrel_fs::vfs::FsResult<uint64_t>(n);
  };
  ASSERT_EQ(file.write_from(0, bytes.size(), source).value(), bytes.size());
}

// The calls `create` makes: files appended to the root one after another,
// each made and then filled with one `write_from`; here also a directory with
// entries of its own and a second name, as the mount and `pack` make them.
TEST(ImageBytes, LibraryBuildGivesTheSameBytes) {
  const auto volume = tamblet_test::create_volume(tamblet_test::TOOL_CAPACITY);
  {
    const std::shared_ptr<INode> root = volume.fs->root_inode();
    for (size_t k = 0; k < std::size(LENGTHS); ++k) {
      const auto file = root->create(fmt::format("len{}", k), FileType::File, 0777).value();
      write_content(*file, xorshift_bytes(LENGTHS[k], static_cast<uint32_t>(k + 1)));
    }
    const auto sub = root->create("sub", FileType::Dir, 0777).value();
    const auto inner = sub->create("inner", FileType::File, 0777).value();
    write_content(*inner, xorshift_bytes(9000, 99));
    ASSERT_TRUE(root->link("second-name", inner).has_value());
    for (int k = 0; k < MANY_ENTRIES; ++k) {
      (void)root->create(fmt::format("e{:05}", k), FileType::File, 0777).value();
    }
    const auto last = root->create("last", FileType::File, 0777).value();
    write_content(*last, xorshift_bytes(5000, 7));
  }
  ASSERT_TRUE(volume.fs->sync().has_value());
  EXPECT_EQ(fnv(volume.device->bytes()), 0x3acccb6c10927f7eull) << fmt::format("{:#x}", fnv(volume.device->bytes()));
}

// A tree with every kind of entry `pack` packs, files of every boundary
// length, a directory of many empty files and a deeper one.
void make_tree(const fs::path& root) {
  fs::create_directories(root / "many");
  for (int k = 0; k < MANY_ENTRIES; ++k) {
    const int fd = ::open((root / "many" / fmt::format("e{:05}", k)).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  for (size_t k = 0; k < std::size(LENGTHS); ++k) {
    tamblet_test::write_host_file(root / fmt::format("len{}", k),
                                  xorshift_bytes(LENGTHS[k], static_cast<uint32_t>(k + 1)));
  }
  fs::create_directories(root / "a/b/c");
  tamblet_test::write_host_file(root / "a/b/c/deep", xorshift_bytes(70000, 42));
  tamblet_test::write_host_file(root / "a/empty", {});
  fs::create_hard_link(root / "a/b/c/deep", root / "a/deep-again");
  fs::create_hard_link(root / "a/empty", root / "zz-empty-again");
  fs::create_symlink("b/c/deep", root / "a/link");
  fs::create_symlink(std::string(300, 'x'), root / "a/long-link");
}

TEST(ImageBytes, PackGivesTheSameBytes) {
  const tamblet_test::TempDir dir("image_bytes");
  make_tree(dir / "src");
  const fs::path image = dir / "packed.img";
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--time", "1700000000"}}) {
    std::vector<std::string> args = {"pack", "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back((dir / "src").string());
    args.push_back(image.string());
    const auto packed = tamblet_test::run_tamblet(args);
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.err, "");
    const auto bytes = tamblet_test::read_host_file(image);
    const uint64_t expected = extra.empty() ? 0x90874629473b1fb6ull : 0x02a22842766099baull;
    EXPECT_EQ(fnv(bytes), expected) << fmt::format("{:#x} with {} options", fnv(bytes), extra.size());
  }
}

}  // namespace
