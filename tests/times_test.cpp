// Stored times end to end, as a user meets them: `pack --keep-times` stores
// the host's times, `stat`, `ls -l` and their JSON show them, `extract` puts
// them back and `verify --times` compares them. And `verify` of a folder
// holding what no image holds (a FIFO, a socket) after `pack` of it: skipped
// lines, not differences.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/host_files.hpp"
#include "support/run_binary.hpp"

namespace {

namespace fs = std::filesystem;
using tamblet_test::Outcome;
using tamblet_test::run_tamblet;
using tamblet_test::TempDir;
using tamblet_test::write_host_text;

// Sets access and modification time alike. Without AT_SYMLINK_NOFOLLOW the call for a link would
// change the file it points to.
void set_times(const fs::path& path, timespec when) {
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// lstat reads the link's own time, to match `set_times`. After a failure the zeroed status gives
// time 0.
timespec mtime_of(const fs::path& path) {
  struct stat status{};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mtim;
}

// Each test starts from a freshly packed image of a folder, a file and a symbolic link, each with
// a different time, so that a mixed-up entry shows.
class TimesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(src() / "dir");
    write_host_text(src() / "dir" / "file", "content");
    fs::create_symlink("dir/file", src() / "link");
    // Times are set after every entry exists, because adding a name to a folder changes that
    // folder's modification time. Setting a child's time does not touch its parent.
    set_times(src() / "dir" / "file", {1700000000, 123456789});
    set_times(src() / "link", {1600000000, 0});
    set_times(src() / "dir", {1500000000, 5});
    set_times(src(), {1400000000, 0});
    const Outcome packed = run_tamblet({"pack", "--quiet", "--keep-times", src(), image()});
    // A fatal failure in SetUp keeps the test body from running on a missing image.
    ASSERT_EQ(packed.status, 0) << packed.err;
  }
  fs::path src() const { return dir_ / "src"; }
  fs::path out() const { return dir_ / "out"; }
  std::string image() const { return (dir_ / "img").string(); }

  TempDir dir_{"times"};
};

TEST_F(TimesTest, StatAndLsShowTheStoredTimes) {
  const Outcome stat = run_tamblet({"stat", image(), "/dir/file"});
  EXPECT_EQ(stat.status, 0) << stat.err;
  // The host's ctime cannot be set with utimensat and is about the time of the test run, yet the
  // expected ctime equals the time that was set: the image does not carry the host's ctime.
  for (const std::string name : {"atime", "mtime", "ctime"}) {
    EXPECT_NE(stat.out.find(name + ": 1700000000.123456789 2023-11-14T22:13:20.123456789Z\n"),
              std::string::npos) << stat.out;
  }
  // The link's own time is expected here, 1600000000, not the 1700000000 of the file it points to.
  const auto doc = nlohmann::json::parse(run_tamblet({"stat", "--json", image(), "/link"}).out);
  EXPECT_EQ(doc["mtime"], 1600000000);
  EXPECT_EQ(doc["mtime_nanoseconds"], 0);
  EXPECT_EQ(doc["atime"], 1600000000);
  EXPECT_EQ(doc["ctime"], 1600000000);

  const Outcome ls = run_tamblet({"ls", "-l", image()});
  // The folder's size, 780, is three directory entries of 260 bytes, and the link's size, 8, is
  // the length of "dir/file". The folder's 5 nanoseconds do not show in this listing; the JSON
  // below has them.
  EXPECT_EQ(ls.out,
            "4 d 2 780 1 2017-07-14T02:40:00Z dir\n"
            "8 l 1   8 1 2020-09-13T12:26:40Z link -> dir/file\n");
  // With -R the root's two entries come first and the folder's content after them, which puts
  // /dir/file at index 2.
  const auto listed = nlohmann::json::parse(run_tamblet({"ls", "--json", "-R", image()}).out);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["mtime"], 1500000000);
  EXPECT_EQ(listed[0]["mtime_nanoseconds"], 5);
  EXPECT_EQ(listed[2]["path"], "/dir/file");
  EXPECT_EQ(listed[2]["ctime_nanoseconds"], 123456789);
}

TEST_F(TimesTest, ExtractRestoresTimesAndVerifyComparesThem) {
  const Outcome extracted = run_tamblet({"extract", image(), out()});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  // The empty path stands for the top folder itself, whose time must be restored too.
  for (const std::string path : {"dir/file", "link", "dir", ""}) {
    const timespec ours = mtime_of(out() / path), theirs = mtime_of(src() / path);
    EXPECT_EQ(ours.tv_sec, theirs.tv_sec) << path;
    EXPECT_EQ(ours.tv_nsec, theirs.tv_nsec) << path;
  }
  // The source is verified as well as the copy, so a time stored wrongly cannot pass just because
  // extraction repeats it.
  for (const fs::path& dir : {src(), out()}) {
    const Outcome verified = run_tamblet({"verify", "--times", image(), dir});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_EQ(verified.out, "");
  }

  // One second later and without nanoseconds, so the expected text for DIR has no fraction. The
  // folder's time is untouched, hence the single difference.
  set_times(out() / "dir" / "file", {1700000001, 0});
  const Outcome changed = run_tamblet({"verify", "--times", image(), out()});
  EXPECT_EQ(changed.status, 1);
  EXPECT_EQ(changed.out,
            "differs: /dir/file (mtime: 2023-11-14T22:13:20.123456789Z in image, "
            "2023-11-14T22:13:21Z in DIR)\n");
  // Without --times the same changed folder still passes, as the contents are equal.
  EXPECT_EQ(run_tamblet({"verify", image(), out()}).status, 0);

  // --no-times leaves the extraction's own times, which verify --times sees.
  const fs::path fresh = dir_ / "fresh";
  ASSERT_EQ(run_tamblet({"extract", "--no-times", image(), fresh}).status, 0);
  const Outcome untimed = run_tamblet({"verify", "--times", image(), fresh});
  EXPECT_EQ(untimed.status, 1);
  // The match stops before the time in DIR, which is the moment of extraction and differs from run
  // to run.
  EXPECT_NE(untimed.out.find("differs: /dir/file (mtime: 2023-11-14T22:13:20.123456789Z in image"),
            std::string::npos) << untimed.out;
}

// What pack skips, verify skips too: a packed folder with a FIFO and a
// socket still verifies.
TEST(VerifySkipped, HostEntriesNoImageHoldsAreSkippedNotDifferences) {
  TempDir dir{"skipped"};
  const fs::path src = dir / "src";
  fs::create_directories(src / "sub");
  write_host_text(src / "file", "f");
  ASSERT_EQ(::mkfifo((src / "sub" / "pipe").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (src / "sock").string();
  // `sun_path` is a small fixed array. Strictly less leaves room for the terminating NUL, so a
  // long temporary path fails here and does not overrun the array in strcpy.
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, socket_path.c_str());
  // bind creates the socket's entry in the folder, and closing the descriptor does not remove it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(sock);
  const std::string image = (dir / "img").string();
  const Outcome packed = run_tamblet({"pack", src, image});
  ASSERT_EQ(packed.status, 0) << packed.err;
  // Skipping is a warning and the status stays 0. The top folder's socket is named before the FIFO
  // in the subfolder here, the reverse of the order that verify uses below.
  EXPECT_EQ(packed.err,
            "pack: warning: skipping " + (src / "sock").string() + ": a socket\n"
            "pack: warning: skipping " + (src / "sub" / "pipe").string() + ": a FIFO\n"
            "packed 1 files, 1 directories, 0 symlinks, 0 hard links, 2 skipped; 8 blocks used of 16\n");
  const Outcome verified = run_tamblet({"verify", image, src});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  // A folder's own names come once its subfolders are done.
  EXPECT_EQ(verified.out, "skipped: /sub/pipe (fifo in DIR)\nskipped: /sock (socket in DIR)\n");

  // A device the table made stands where the FIFO was and is compared by type.
  write_host_text(dir / "devices", "sub/pipe c 3\n");
  // Packs to the same image path again, this time with the device table.
  ASSERT_EQ(run_tamblet({"pack", "--quiet", "--devices", dir / "devices", src, image}).status, 0);
  const Outcome typed = run_tamblet({"verify", image, src});
  // A type difference sets status 1, while the socket is still just skipped.
  EXPECT_EQ(typed.status, 1);
  EXPECT_EQ(typed.out, "differs: /sub/pipe (type: chardev in image, fifo in DIR)\nskipped: /sock (socket in DIR)\n");
}

}  // namespace
