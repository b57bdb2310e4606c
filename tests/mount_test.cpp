// `tamblet mount` end to end: the built binary serving images made by the
// tool, used through the real kernel by ordinary programs and system calls.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel-fs-sfs/src/lib/volume_impl.hpp"
#include "support/fuse_mount.hpp"
#include "support/run_binary.hpp"
#include "support/sfs_fixture.hpp"
#include "support/sfs_peer.hpp"

namespace tamblet_test {
namespace {

namespace fs = std::filesystem;

std::string random_bytes(std::mt19937& rng, size_t size) {
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(rng());
  return bytes;
}

// A host tree with what `cp -a` has to carry: nested folders, an empty
// folder, empty files, sizes around block and map boundaries, a file over
// 4 MiB, symbolic links (to a file, to a folder, dangling, absolute) and hard
// links within one folder and across folders.
void make_tree(const std::string& root) {
  std::mt19937 rng(13);
  fs::create_directories(root + "/a/b/c");
  fs::create_directories(root + "/empty-dir");
  fs::create_directories(root + "/x y/ünïcödé");
  write_host_text(root + "/empty", "");
  write_host_text(root + "/a/b/c/empty-too", "");
  for (const size_t size : {1, 4095, 4096, 4097, 12 * 4096, 12 * 4096 + 1, 50000}) {
    write_host_text(root + "/a/size-" + std::to_string(size), random_bytes(rng, size));
  }
  write_host_text(root + "/a/b/large", random_bytes(rng, 4 * 1024 * 1024 + 12345));
  write_host_text(root + "/x y/ünïcödé/text.txt", "hello, mount\n");
  fs::create_symlink("size-1", root + "/a/link-to-file");
  fs::create_symlink("b/c", root + "/a/link-to-dir");
  fs::create_symlink("nowhere/at/all", root + "/dangling");
  fs::create_symlink("/etc/hostname", root + "/absolute");
  fs::create_hard_link(root + "/a/size-4097", root + "/a/hard-same-dir");
  fs::create_hard_link(root + "/a/size-4097", root + "/a/b/c/hard-other-dir");
  fs::create_hard_link(root + "/x y/ünïcödé/text.txt", root + "/text-link");
}

class MountTest : public ToolImageMountTest {
 protected:
  ino_t inode_of(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }
};

TEST_F(MountTest, CopiedTreeMatchesBeforeAndAfterRemount) {
  const std::string tree = scratch_ / "tree";
  make_tree(tree);
  const std::string copy = mountpoint_ + "/tree";
  const auto same_tree = [&] {
    const auto diff = run_program("/usr/bin/diff", {"-r", "--no-dereference", tree, copy});
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
    EXPECT_EQ(inode_of(copy + "/a/size-4097"), inode_of(copy + "/a/hard-same-dir"));
    EXPECT_EQ(inode_of(copy + "/a/size-4097"), inode_of(copy + "/a/b/c/hard-other-dir"));
    EXPECT_EQ(inode_of(copy + "/text-link"), inode_of(copy + "/x y/ünïcödé/text.txt"));
  };
  {
    ServedMount mount(image_, mountpoint_);
    ASSERT_TRUE(mount.up()) << mount.error_text();
    const auto copied = run_program("/bin/cp", {"-a", tree, mountpoint_});
    EXPECT_EQ(copied.status, 0) << copied.err;
    EXPECT_EQ(copied.err, "");
    same_tree();
    EXPECT_EQ(mount.unmount(), 0) << mount.error_text();
    EXPECT_EQ(mount.error_text(), "");
  }
  EXPECT_FALSE(is_mount_point(mountpoint_));
  expect_consistent();
  ServedMount again(image_, mountpoint_);
  ASSERT_TRUE(again.up()) << again.error_text();
  same_tree();
  EXPECT_EQ(again.unmount(), 0);
  expect_consistent();
}

// Operations that must fail, with the errno each gives, on a small layout:
// file f (linked again as f2), folder d holding file x, empty folder e.
class MountErrnoTest : public MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    if (IsSkipped()) return;
    mount_ = std::make_unique<ServedMount>(image_, mountpoint_);
    ASSERT_TRUE(mount_->up()) << mount_->error_text();
    write_host_text(at("f"), "file f");
    ASSERT_EQ(::link(at("f").c_str(), at("f2").c_str()), 0);
    ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0);
    write_host_text(at("d/x"), "file x");
    ASSERT_EQ(::mkdir(at("e").c_str(), 0755), 0);
  }
  void TearDown() override {
    if (!mount_) return;
    EXPECT_EQ(mount_->unmount(), 0) << mount_->error_text();
    mount_.reset();
    expect_consistent();
  }
  std::string at(const std::string& name) const { return mountpoint_ + "/" + name; }

  std::unique_ptr<ServedMount> mount_;
};

TEST_F(MountErrnoTest, RefusedOperationsGiveTheirErrnoAndChangeNothing) {
  const std::string long_name(256, 'n');
  struct Case {
    const char* what;
    std::function<int()> call;
    int error;
  };
  const std::vector<Case> cases = {
      {"rmdir of a non-empty folder", [&] { return ::rmdir(at("d").c_str()); }, ENOTEMPTY},
      {"rmdir of a file", [&] { return ::rmdir(at("f").c_str()); }, ENOTDIR},
      {"unlink of a folder", [&] { return ::unlink(at("d").c_str()); }, EISDIR},
      {"unlink of a missing name", [&] { return ::unlink(at("missing").c_str()); }, ENOENT},
      {"mkdir over a name", [&] { return ::mkdir(at("f").c_str(), 0755); }, EEXIST},
      {"link of a folder", [&] { return ::link(at("d").c_str(), at("dl").c_str()); }, EPERM},
      {"link over a name", [&] { return ::link(at("f").c_str(), at("d/x").c_str()); }, EEXIST},
      {"link of a missing file", [&] { return ::link(at("gone").c_str(), at("g").c_str()); }, ENOENT},
      {"rename of a folder over a file", [&] { return ::rename(at("e").c_str(), at("f").c_str()); }, ENOTDIR},
      {"rename of a file over a folder", [&] { return ::rename(at("f").c_str(), at("e").c_str()); }, EISDIR},
      {"rename over a non-empty folder", [&] { return ::rename(at("e").c_str(), at("d").c_str()); }, ENOTEMPTY},
      {"rename of a folder into itself", [&] { return ::rename(at("d").c_str(), at("d/sub").c_str()); }, EINVAL},
      {"rename with RENAME_NOREPLACE over a name",
       [&] { return ::renameat2(AT_FDCWD, at("f").c_str(), AT_FDCWD, at("d/x").c_str(), RENAME_NOREPLACE); },
       EEXIST},
      {"rename with RENAME_EXCHANGE",
       [&] { return ::renameat2(AT_FDCWD, at("f").c_str(), AT_FDCWD, at("d/x").c_str(), RENAME_EXCHANGE); },
       EINVAL},
      {"rename of a missing name", [&] { return ::rename(at("gone").c_str(), at("g").c_str()); }, ENOENT},
      {"a name of 256 bytes", [&] { return ::open(at(long_name).c_str(), O_CREAT | O_WRONLY, 0644); }, ENAMETOOLONG},
      {"a name that is not UTF-8", [&] { return ::open(at("bad\xff").c_str(), O_CREAT | O_WRONLY, 0644); }, EILSEQ},
      {"mknod of a FIFO", [&] { return ::mknod(at("fifo").c_str(), S_IFIFO | 0644, 0); }, EPERM},
      {"mknod of a block device", [&] { return ::mknod(at("dev").c_str(), S_IFBLK | 0644, makedev(1, 3)); }, EPERM},
      {"truncate to 4 GiB", [&] { return ::truncate(at("f").c_str(), off_t{1} << 32); }, EFBIG},
      {"a write ending past 4 GiB - 1",
       [&] {
         const int fd = ::open(at("f").c_str(), O_WRONLY);
         const int result = static_cast<int>(::pwrite(fd, "ab", 2, (off_t{1} << 32) - 1));
         const int error = errno;
         ::close(fd);
         errno = error;
         return result;
       },
       EFBIG},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(errno, c.error) << c.what << ": " << std::strerror(errno);
  }
  EXPECT_EQ(read_host_text(at("f")), "file f");
  EXPECT_EQ(read_host_text(at("d/x")), "file x");
  EXPECT_TRUE(fs::is_empty(at("e")));
  EXPECT_EQ(fs::hard_link_count(at("f")), 2u);
}

// mknod of a character device makes a device inode whose id is the minor
// number asked for; the device is reported back as major 0 and that minor,
// and the image shows the id once unmounted.
TEST_F(MountErrnoTest, MknodMakesCharacterDevices) {
  for (const auto& [name, asked_major, asked_minor] :
       std::vector<std::tuple<std::string, unsigned, unsigned>>{{"tty5", 0, 5}, {"big", 4, 70000}}) {
    ASSERT_EQ(::mknod(at(name).c_str(), S_IFCHR | 0620, makedev(asked_major, asked_minor)), 0) << name;
    struct stat status{};
    ASSERT_EQ(::lstat(at(name).c_str(), &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode)) << name;
    EXPECT_EQ(major(status.st_rdev), 0u) << name;
    EXPECT_EQ(minor(status.st_rdev), asked_minor) << name;
  }
  EXPECT_EQ(mount_->unmount(), 0) << mount_->error_text();
  mount_.reset();
  expect_consistent();
  const auto doc = nlohmann::json::parse(tamblet_test::run_tamblet({"stat", "--json", image_, "/big"}).out);
  EXPECT_EQ(doc["type"], "chardev");
  EXPECT_EQ(doc["device_id"], 70000);
}

TEST_F(MountErrnoTest, RenamesReplaceAndKeepLinksAsTheHostDoes) {
  // Both names of one inode: nothing changes.
  EXPECT_EQ(::rename(at("f").c_str(), at("f2").c_str()), 0);
  EXPECT_TRUE(fs::exists(at("f")));
  EXPECT_EQ(fs::hard_link_count(at("f2")), 2u);
  // Over a file: the old one loses a name, its other name keeps it.
  EXPECT_EQ(::rename(at("d/x").c_str(), at("f").c_str()), 0);
  EXPECT_EQ(read_host_text(at("f")), "file x");
  EXPECT_EQ(read_host_text(at("f2")), "file f");
  EXPECT_EQ(fs::hard_link_count(at("f2")), 1u);
  EXPECT_FALSE(fs::exists(at("d/x")));
  // Over an empty folder, from another folder: the parents' link counts move.
  ASSERT_EQ(::mkdir(at("d/sub").c_str(), 0755), 0);
  EXPECT_EQ(fs::hard_link_count(at("d")), 3u);
  EXPECT_EQ(::rename(at("d/sub").c_str(), at("e").c_str()), 0);
  EXPECT_EQ(fs::hard_link_count(at("d")), 2u);
  EXPECT_EQ(fs::hard_link_count(mountpoint_), 4u);  // ., .., d, e
  EXPECT_EQ(::renameat2(AT_FDCWD, at("f2").c_str(), AT_FDCWD, at("e/moved").c_str(), RENAME_NOREPLACE), 0);
  EXPECT_EQ(read_host_text(at("e/moved")), "file f");
  EXPECT_EQ(::rmdir(at("d").c_str()), 0);
  EXPECT_EQ(fs::hard_link_count(mountpoint_), 3u);
}

TEST_F(MountErrnoTest, AnUnlinkedOpenFileLivesUntilClosed) {
  write_host_text(at("big"), std::string(3 * 4096 * 100, 'b'));
  ASSERT_EQ(fs::file_size(at("big")), 3u * 4096 * 100);
  struct statvfs before{};
  ASSERT_EQ(::statvfs(mountpoint_.c_str(), &before), 0);
  const int fd = ::open(at("big").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::unlink(at("big").c_str()), 0);
  EXPECT_FALSE(fs::exists(at("big")));
  EXPECT_EQ(::pwrite(fd, "tail", 4, 3 * 4096 * 100), 4);
  char back[4] = {};
  EXPECT_EQ(::pread(fd, back, 4, 3 * 4096 * 100), 4);
  EXPECT_EQ(std::string(back, 4), "tail");
  ::close(fd);
  // The kernel forgets the inode shortly after the last close.
  struct statvfs after{};
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(::statvfs(mountpoint_.c_str(), &after), 0);
    if (after.f_bfree > before.f_bfree) break;
    ::usleep(10000);
  }
  EXPECT_GE(after.f_bfree, before.f_bfree + 300);
}

TEST_F(MountErrnoTest, TimesSizeAndStatfsFollowTheVolume) {
  struct timespec times[2] = {{1234567, 89}, {7654321, 12}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("f").c_str(), times, 0), 0);
  struct stat st{};
  ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1234567);
  EXPECT_EQ(st.st_mtim.tv_sec, 7654321);
  EXPECT_EQ(st.st_mtim.tv_nsec, 12);
  // A write sets the modification time to now.
  write_host_text(at("f"), "changed");
  ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 7654321);
  EXPECT_EQ(st.st_size, 7);
  // Truncating down to a block boundary and growing again exposes zeros.
  write_host_text(at("g"), std::string(3 * 4096 + 100, 'g'));
  ASSERT_EQ(::truncate(at("g").c_str(), 4096), 0);
  ASSERT_EQ(::truncate(at("g").c_str(), 3 * 4096), 0);
  EXPECT_EQ(read_host_text(at("g")), std::string(4096, 'g') + std::string(2 * 4096, '\0'));
  // Mode and owner are not kept: the change is accepted and shows nothing.
  EXPECT_EQ(::chmod(at("g").c_str(), 0600), 0);
  ASSERT_EQ(::stat(at("g").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  struct statvfs vfs{};
  ASSERT_EQ(::statvfs(mountpoint_.c_str(), &vfs), 0);
  EXPECT_EQ(vfs.f_bsize, 4096u);
  EXPECT_EQ(vfs.f_blocks, 131072u);
  EXPECT_EQ(vfs.f_namemax, 255u);
  EXPECT_EQ(vfs.f_bfree, vfs.f_ffree);
  const std::string symlink_target(300, 't');
  ASSERT_EQ(::symlink(symlink_target.c_str(), at("s").c_str()), 0);
  EXPECT_EQ(fs::read_symlink(at("s")).string(), symlink_target);
}

TEST_F(MountTest, ReadOnlyMountRefusesEveryChangeAndLeavesTheImageAlone) {
  {
    ServedMount writable(image_, mountpoint_);
    ASSERT_TRUE(writable.up()) << writable.error_text();
    write_host_text(mountpoint_ + "/kept", "kept bytes");
    ASSERT_EQ(::mkdir((mountpoint_ + "/dir").c_str(), 0755), 0);
    ASSERT_EQ(writable.unmount(), 0);
  }
  const std::string before = read_host_text(image_);
  ASSERT_EQ(::chmod(image_.c_str(), 0444), 0);  // root could still write; the tool must not
  ServedMount mount(image_, mountpoint_, {"-o", "ro"});
  ASSERT_TRUE(mount.up()) << mount.error_text();
  const std::string at = mountpoint_ + "/";
  EXPECT_EQ(read_host_text(at + "kept"), "kept bytes");
  const std::vector<std::pair<const char*, std::function<int()>>> changes = {
      {"create", [&] { return ::open((at + "new").c_str(), O_CREAT | O_WRONLY, 0644); }},
      {"open for writing", [&] { return ::open((at + "kept").c_str(), O_WRONLY); }},
      {"truncate", [&] { return ::truncate((at + "kept").c_str(), 0); }},
      {"mkdir", [&] { return ::mkdir((at + "d2").c_str(), 0755); }},
      {"rmdir", [&] { return ::rmdir((at + "dir").c_str()); }},
      {"unlink", [&] { return ::unlink((at + "kept").c_str()); }},
      {"rename", [&] { return ::rename((at + "kept").c_str(), (at + "k2").c_str()); }},
      {"link", [&] { return ::link((at + "kept").c_str(), (at + "k2").c_str()); }},
      {"symlink", [&] { return ::symlink("kept", (at + "k2").c_str()); }},
      {"utimensat", [&] { return ::utimensat(AT_FDCWD, (at + "kept").c_str(), nullptr, 0); }},
  };
  for (const auto& [what, call] : changes) {
    errno = 0;
    EXPECT_EQ(call(), -1) << what;
    EXPECT_EQ(errno, EROFS) << what;
  }
  EXPECT_EQ(mount.unmount(), 0) << mount.error_text();
  EXPECT_EQ(read_host_text(image_), before);
}

// Each way of ending the service syncs what was written.
TEST_F(MountTest, UnmountOrSignalSyncsAndExitsZero) {
  struct Way {
    const char* what;
    std::function<int(ServedMount&)> end;
  };
  const std::vector<Way> ways = {
      {"fusermount3 -u", [](ServedMount& m) { return m.unmount(); }},
      {"umount", [](ServedMount& m) {
         EXPECT_EQ(run_quietly("/bin/umount", {m.path()}), 0);
         return m.wait();
       }},
      {"SIGINT", [](ServedMount& m) { return m.stop_with(SIGINT); }},
      {"SIGTERM", [](ServedMount& m) { return m.stop_with(SIGTERM); }},
  };
  for (const auto& way : ways) {
    const std::string name = std::string("written before ") + way.what;
    {
      ServedMount mount(image_, mountpoint_, {"-s"});
      ASSERT_TRUE(mount.up()) << mount.error_text();
      write_host_text(mountpoint_ + "/" + name, name);
      EXPECT_EQ(way.end(mount), 0) << way.what << ": " << mount.error_text();
      EXPECT_FALSE(mount.up()) << way.what;
    }
    expect_consistent();
    ServedMount check(image_, mountpoint_, {"-o", "ro"});
    ASSERT_TRUE(check.up());
    EXPECT_EQ(read_host_text(mountpoint_ + "/" + name), name);
    EXPECT_EQ(check.unmount(), 0);
  }
}

// Without -f the command returns once the mount is up, and the server goes
// on in the background until unmounted.
TEST_F(MountTest, WithoutForegroundTheServerBecomesADaemon) {
  const auto started = run_tamblet({"mount", image_, mountpoint_});
  ASSERT_EQ(started.status, 0) << started.err;
  const bool mounted = is_mount_point(mountpoint_);
  EXPECT_TRUE(mounted);
  if (mounted) {
    write_host_text(mountpoint_ + "/from-daemon", "daemon bytes");
    EXPECT_EQ(run_quietly("/usr/bin/fusermount3", {"-u", mountpoint_}), 0);
  }
  // The image stays open until the daemon has synced and ended.
  bool ended = false;
  for (int i = 0; i < 2000 && !ended; ++i) {
    ended = run_quietly("/usr/bin/fuser", {"-s", image_}) != 0;
    if (!ended) ::usleep(10000);
  }
  EXPECT_TRUE(ended);
  expect_consistent();
  ServedMount check(image_, mountpoint_, {"-o", "ro"});
  ASSERT_TRUE(check.up());
  EXPECT_EQ(read_host_text(mountpoint_ + "/from-daemon"), "daemon bytes");
}

// A server that dies without unmounting (here: killed) leaves no mount
// behind; its watcher takes it down.
TEST_F(MountTest, AKilledServerLeavesNoMountBehind) {
  ServedMount mount(image_, mountpoint_);
  ASSERT_TRUE(mount.up()) << mount.error_text();
  struct stat st{};
  ASSERT_EQ(::stat(mountpoint_.c_str(), &st), 0);  // answered: the server is serving
  EXPECT_EQ(mount.stop_with(SIGKILL), 128 + SIGKILL);
  bool gone = false;
  for (int i = 0; i < 2000 && !gone; ++i) {
    gone = !is_mount_point(mountpoint_);
    if (!gone) ::usleep(5000);
  }
  EXPECT_TRUE(gone);
}

// Where the file "f" (1037 blocks, past the single-indirect range) of an
// image made by the tool keeps its map, read through the library.
struct MapOfF {
  uint64_t db_indirect;
  uint64_t second_level;
  uint64_t block_1;
};

MapOfF map_of_f(const std::string& image) {
  const OpenedImage opened(image);
  const auto inode = opened.find("f");
  auto& f = *inode->as_any_ref().downcast<ostrel_fs_sfs::INodeImpl>();
  const uint64_t db_indirect = record_of(f).db_indirect;
  const std::string entry = read_host_text(image).substr(db_indirect * 4096, 4);
  uint64_t second_level = 0;
  for (int k = 3; k >= 0; --k) second_level = second_level << 8 | static_cast<uint8_t>(entry[k]);
  return {db_indirect, second_level, ostrel_fs_sfs::SfsTestPeer::get_disk_block_id(f, 1).value()};
}

long pread_block(const std::string& path, uint64_t k) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -errno;
  std::vector<char> buf(4096);
  const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(k * 4096));
  const long outcome = n < 0 ? -errno : n;
  ::close(fd);
  return outcome;
}

// Damage inside an image that the checks before mounting do not read: the
// request that meets it fails with EIO, the server says what it met on
// standard error and goes on serving, and an unmount ends it with status 0.
// Before, the first such request stopped the server with the library's fatal
// error (status 101) and took the mount down.
TEST_F(MountTest, DamageFailsTheRequestThatMeetsItAndTheServerGoesOn) {
  const std::string made = make_tool_image(scratch_ / "made",
                                           {{"f", std::string(1037 * 4096, 'f')}},
                                           "source");
  const MapOfF map = map_of_f(made);
  struct Damage {
    const char* name;
    std::function<void(const std::string&)> apply;
    uint64_t damaged_block;
    std::string message;
  };
  const std::vector<Damage> damages = {
      {"the image file ends inside f",
       [&](const std::string& image) { fs::resize_file(image, map.block_1 * 4096); }, 1,
       fmt::format("cannot read block {} offset 0 from device", map.block_1)},
      {"a zero in f's double-indirect block",
       [&](const std::string& image) { patch_host_text(image, map.db_indirect * 4096, le32(0)); },
       1036, "assertion failed: indirect_block_id > 0"},
      {"a zero in f's second-level block",
       [&](const std::string& image) { patch_host_text(image, map.second_level * 4096, le32(0)); },
       1036, "assertion failed: disk_block_id > 0"},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    const std::string image = scratch_ / "damaged.img";
    fs::copy_file(made, image, fs::copy_options::overwrite_existing);
    damage.apply(image);
    ServedMount mount(image, mountpoint_);
    ASSERT_TRUE(mount.up()) << mount.error_text();
    EXPECT_EQ(pread_block(mountpoint_ + "/f", 0), 4096);
    EXPECT_EQ(pread_block(mountpoint_ + "/f", damage.damaged_block), -EIO);
    EXPECT_EQ(pread_block(mountpoint_ + "/f", 0), 4096);
    write_host_text(mountpoint_ + "/h", "written after the damage");
    EXPECT_EQ(read_host_text(mountpoint_ + "/h"), "written after the damage");
    EXPECT_EQ(mount.unmount(), 0);
    EXPECT_NE(mount.error_text().find("damaged image: " + damage.message + "\n"), std::string::npos)
        << mount.error_text();
    EXPECT_FALSE(is_mount_point(mountpoint_));
  }
}

TEST_F(MountTest, UnusableImagesAndMountPointsAreRefused) {
  const std::string zeros = scratch_ / "zeros.img";
  write_host_text(zeros, std::string(64 * 4096, '\0'));
  const auto not_sfs = run_tamblet({"mount", "-f", zeros, mountpoint_});
  EXPECT_EQ(not_sfs.status, 2);
  EXPECT_NE(not_sfs.err.find("not an SFS image"), std::string::npos) << not_sfs.err;
  // A file too short for a super block stopped the volume's open with
  // "cannot read block 0 offset 0 from device" (status 101).
  for (const size_t length : {0, 20}) {
    const std::string stub = scratch_ / "stub.img";
    write_host_text(stub, std::string(length, '\0'));
    const auto too_short = run_tamblet({"mount", "-f", stub, mountpoint_});
    EXPECT_EQ(too_short.status, 2);
    EXPECT_EQ(too_short.err, fmt::format("mount: {}: shorter than its super block "
                                         "({} of 48 bytes)\n",
                                         stub, length));
  }
  // A root whose type code is 9 (found by the fuzz harness) is no directory:
  // the volume refuses it when it loads the root. A server that mounted
  // would run until `timeout` ends it (status 124).
  const std::string bad_root = scratch_ / "bad-root.img";
  fs::copy_file(image_, bad_root);
  patch_host_text(bad_root, 4096 + 4, le16(9));
  const auto refused =
      run_program("/usr/bin/timeout", {"10", TAMBLET_BINARY, "mount", "-f", bad_root, mountpoint_});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "mount: " + bad_root +
                             ": cannot be mounted: inode 1: the root is not a directory (type code 9)\n");
  EXPECT_FALSE(is_mount_point(mountpoint_));
  // A free map of 0 blocks and a root claiming 2^20 blocks stopped the
  // server at its start (status 101); the volume refuses both when it loads
  // the root.
  struct Damage {
    size_t offset;
    uint32_t value;
    std::string reason;
  };
  // The root's own block or its content block (6) marked free in the free
  // map (block 7 is the first free one) stopped it at its start too.
  const std::vector<Damage> damages = {
      {44, 0, "inode number 1 lies beyond the volume"},
      {4096 + 8, 0x100000, "inode 1 has 1048576 blocks, but its size 520 needs 1"},
      {2 * 4096, 0xffffff82, "assertion failed: !self.free_map.read()[id] (inode 1 lies in a free block)"},
      {2 * 4096, 0xffffffc0, "inode 1 names block 6 as its content block, which is marked free"},
  };
  for (const Damage& damage : damages) {
    const std::string damaged = scratch_ / "damaged.img";
    fs::copy_file(image_, damaged, fs::copy_options::overwrite_existing);
    patch_host_text(damaged, damage.offset, le32(damage.value));
    const auto outcome = run_program("/usr/bin/timeout",
                                     {"10", TAMBLET_BINARY, "mount", "-f", damaged, mountpoint_});
    EXPECT_EQ(outcome.status, 1) << damage.reason;
    EXPECT_EQ(outcome.err.rfind("mount: " + damaged + ": cannot be mounted: " + damage.reason, 0), 0u)
        << outcome.err;
    EXPECT_FALSE(is_mount_point(mountpoint_));
  }
  const auto missing = run_tamblet({"mount", "-f", scratch_ / "missing.img", mountpoint_});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
  const auto no_point = run_tamblet({"mount", "-f", image_, scratch_ / "no-such-dir"});
  EXPECT_EQ(no_point.status, 1);
  EXPECT_NE(no_point.err.find("no-such-dir"), std::string::npos) << no_point.err;
  const auto bad_option = run_tamblet({"mount", "-o", "sync", image_, mountpoint_});
  EXPECT_EQ(bad_option.status, 2);
  EXPECT_FALSE(is_mount_point(mountpoint_));
}

}  // namespace
}  // namespace tamblet_test
