// The offline edit verbs put, mkdir, rm, mv and ln, run as the real binary on
// a packed image: what each makes of the tree (read back with extract), that
// the image stays consistent after every success and every refusal, the exact
// refusal lines and statuses, and that damaged or foreign images are refused
// before anything is written.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel-fs/src/dev/image_lock.hpp"
#include "support/fuse_mount.hpp"
#include "support/host_files.hpp"
#include "support/run_binary.hpp"

namespace {

namespace fs = std::filesystem;
using tamblet_test::Outcome;
using tamblet_test::run_tamblet;
using tamblet_test::TempDir;
using tamblet_test::write_host_text;

std::string read_host(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The tree an image holds, extracted into a fresh folder: each path (relative,
// folders ending in "/") with a file's content or a link's "-> TARGET".
std::vector<std::string> tree_of(const fs::path& image, const fs::path& scratch) {
  fs::remove_all(scratch);
  const Outcome extracted = run_tamblet({"extract", image, scratch});
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(scratch)) {
    const std::string rel = entry.path().lexically_relative(scratch).string();
    if (entry.is_symlink()) {
      lines.push_back(rel + " -> " + fs::read_symlink(entry.path()).string());
    } else if (entry.is_directory()) {
      lines.push_back(rel + "/");
    } else {
      lines.push_back(rel + " = " + read_host(entry.path()));
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

class EditVerbsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "src/etc");
    write_host_text(dir_ / "src/etc/hosts", "127.0.0.1 localhost\n");
    write_host_text(dir_ / "src/init", "#!/bin/sh\n");
    write_host_text(dir_ / "new.txt", std::string(9000, 'n'));
    const Outcome packed = run_tamblet({"pack", "--quiet", "--size", "1M", dir_ / "src", image()});
    ASSERT_EQ(packed.status, 0) << packed.err;
  }
  fs::path image() const { return dir_ / "img"; }
  Outcome edit(std::vector<std::string> args) {
    args.insert(args.begin() + 1, image());
    return run_tamblet(args);
  }
  void expect_clean() {
    const Outcome checked = run_tamblet({"check", image()});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  }
  std::vector<std::string> tree() { return tree_of(image(), dir_ / "out"); }

  TempDir dir_;
};

TEST_F(EditVerbsTest, EachVerbChangesTheTreeAsItsHostNamesakeWould) {
  const std::string hosts = "etc/hosts = 127.0.0.1 localhost\n";
  const std::string big = std::string(9000, 'n');
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> tree;
  };
  // Each case runs on the image the cases before it left.
  const std::vector<Case> cases = {
      {{"mkdir", "/boot"}, {"boot/", "etc/", hosts, "init = #!/bin/sh\n"}},
      {{"put", dir_ / "new.txt", "/boot"},
       {"boot/", "boot/new.txt = " + big, "etc/", hosts, "init = #!/bin/sh\n"}},
      {{"put", dir_ / "src/etc/hosts", "/init"},
       {"boot/", "boot/new.txt = " + big, "etc/", hosts, "init = 127.0.0.1 localhost\n"}},
      {{"mkdir", "-p", "/a/b/c"},
       {"a/", "a/b/", "a/b/c/", "boot/", "boot/new.txt = " + big, "etc/", hosts,
        "init = 127.0.0.1 localhost\n"}},
      {{"mv", "/boot/new.txt", "/a/b"},
       {"a/", "a/b/", "a/b/c/", "a/b/new.txt = " + big, "boot/", "etc/", hosts,
        "init = 127.0.0.1 localhost\n"}},
      {{"ln", "-s", "../etc/hosts", "/boot/h"},
       {"a/", "a/b/", "a/b/c/", "a/b/new.txt = " + big, "boot/", "boot/h -> ../etc/hosts", "etc/",
        hosts, "init = 127.0.0.1 localhost\n"}},
      {{"ln", "/init", "/etc/init2"},
       {"a/", "a/b/", "a/b/c/", "a/b/new.txt = " + big, "boot/", "boot/h -> ../etc/hosts", "etc/",
        hosts, "etc/init2 = 127.0.0.1 localhost\n", "init = 127.0.0.1 localhost\n"}},
      {{"rm", "-r", "/a"},
       {"boot/", "boot/h -> ../etc/hosts", "etc/", hosts, "etc/init2 = 127.0.0.1 localhost\n",
        "init = 127.0.0.1 localhost\n"}},
      {{"rm", "/init"},
       {"boot/", "boot/h -> ../etc/hosts", "etc/", hosts, "etc/init2 = 127.0.0.1 localhost\n"}},
      {{"mv", "/etc", "/config"},
       {"boot/", "boot/h -> ../etc/hosts", "config/", "config/hosts = 127.0.0.1 localhost\n",
        "config/init2 = 127.0.0.1 localhost\n"}},
  };
  for (const Case& c : cases) {
    const Outcome outcome = edit(c.args);
    EXPECT_EQ(outcome.status, 0) << c.args[0] << ": " << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(tree(), c.tree) << c.args[0];
    expect_clean();
  }
}

TEST_F(EditVerbsTest, RefusalsSayWhyChangeNothingAndExitWithOne) {
  const std::string img = image().string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"mkdir", "/etc"}, "mkdir: " + img + ": /etc: already exists\n"},
      {{"mkdir", "/no/such"}, "mkdir: " + img + ": /no/such: no such file or directory\n"},
      {{"mkdir", "/init/x"}, "mkdir: " + img + ": /init/x: not a directory\n"},
      {{"rm", "/etc"}, "rm: " + img + ": /etc: is a directory\n"},
      {{"rm", "/missing"}, "rm: " + img + ": /missing: no such file or directory\n"},
      {{"rm", "-r", "/"}, "rm: " + img + ": /: " +
                              "not possible here (a name the image cannot hold, a link count at "
                              "its limit, or a folder moved below itself)\n"},
      {{"mv", "/missing", "/x"}, "mv: " + img + ": /missing: no such file or directory\n"},
      {{"mv", "/etc", "/etc/sub"},
       "mv: " + img + ": /etc: not possible here (a name the image cannot hold, a link count at "
                      "its limit, or a folder moved below itself)\n"},
      {{"ln", "/etc", "/etc2"}, "ln: " + img + ": /etc2: is a directory\n"},
      {{"ln", "-s", "x", "/init"}, "ln: " + img + ": /init: already exists\n"},
      {{"put", (dir_ / "missing").string(), "/x"},
       "put: cannot open " + (dir_ / "missing").string() + ": No such file or directory\n"},
      {{"put", (dir_ / "new.txt").string(), "/no/x"},
       "put: " + img + ": /no/x: no such file or directory\n"},
      {{"put", (dir_ / "src").string(), "/x"},
       "put: cannot read " + (dir_ / "src").string() + ": Is a directory\n"},
  };
  const std::string before = read_host(image());
  for (const Case& c : cases) {
    const Outcome outcome = edit(c.args);
    EXPECT_EQ(outcome.status, 1) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err);
  }
  EXPECT_EQ(read_host(image()), before);
  expect_clean();
}

// A copy that does not fit is taken back whole: the image keeps every block
// it had free, and a file it replaces keeps its old bytes.
TEST_F(EditVerbsTest, APutThatDoesNotFitLeavesTheImageAsItWas) {
  write_host_text(dir_ / "huge", std::string(2 << 20, 'h'));
  const auto before = tree();
  const std::string info_before = run_tamblet({"info", image()}).out;
  for (const std::string target : {"/huge", "/init"}) {
    const Outcome outcome = edit({"put", dir_ / "huge", target});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err,
              "put: " + image().string() + ": " + target + ": no space left in the image\n");
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(run_tamblet({"info", image()}).out, info_before);
    expect_clean();
  }
}

TEST_F(EditVerbsTest, DamagedAndForeignImagesAreRefusedUntouched) {
  // A link count one too high on the root's record (offset 6 of block 1).
  {
    std::fstream file(image(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(4096 + 6);
    const char nlinks[2] = {9, 0};
    file.write(nlinks, 2);
  }
  const std::string damaged = read_host(image());
  const Outcome outcome = edit({"mkdir", "/x"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_TRUE(outcome.err.starts_with("mkdir: " + image().string() + ": the image is damaged (1 fault; the first: "))
      << outcome.err;
  EXPECT_TRUE(outcome.err.ends_with("): run tamblet check, then tamblet repair\n")) << outcome.err;
  EXPECT_EQ(read_host(image()), damaged);

  write_host_text(dir_ / "foreign", std::string(8192, '\x11'));
  const Outcome foreign = run_tamblet({"rm", dir_ / "foreign", "/x"});
  EXPECT_EQ(foreign.status, 2);
  EXPECT_EQ(foreign.err, "rm: " + (dir_ / "foreign").string() + ": not an SFS image (magic 0x11111111)\n");
  const Outcome missing = run_tamblet({"put", dir_ / "none.img", dir_ / "new.txt", "/x"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err,
            "put: " + (dir_ / "none.img").string() + ": cannot open: No such file or directory\n");
}

// A tree deeper than any recursion would survive is removed whole.
TEST_F(EditVerbsTest, RmRemovesADeepTreeAndItsFiles) {
  std::string path;
  for (int level = 0; level < 60; ++level) {
    path += "/d";
    ASSERT_EQ(edit({"mkdir", path}).status, 0);
    ASSERT_EQ(edit({"put", dir_ / "src/init", path}).status, 0);
  }
  const Outcome removed = edit({"rm", "-r", "/d"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(tree(), (std::vector<std::string>{"etc/", "etc/hosts = 127.0.0.1 localhost\n",
                                              "init = #!/bin/sh\n"}));
  expect_clean();
}

}  // namespace

namespace {

// The same edits made offline and through a mount of a copy: the same tree,
// the same inode numbers, link counts and sizes (both take blocks in the same
// order), and both images consistent.
// A listing of `ls -l` without its time column ("1970-01-01T00:00:00Z").
std::string without_times(const std::string& listing) {
  std::string out;
  size_t at = 0;
  while (at < listing.size()) {
    const size_t end = listing.find(' ', at);
    const std::string word = listing.substr(at, end == std::string::npos ? end : end - at + 1);
    const bool time = word.size() == 21 && word[10] == 'T' && word[19] == 'Z';
    if (!time) out += word;
    at = end == std::string::npos ? listing.size() : end + 1;
  }
  return out;
}

TEST_F(EditVerbsTest, OfflineEditsMatchTheSameEditsThroughAMount) {
  SKIP_WITHOUT_FUSE();
  const fs::path copy = dir_ / "copy";
  fs::copy_file(image(), copy);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"mkdir", "/boot"},
           {"put", dir_ / "new.txt", "/boot/new.txt"},
           {"ln", "-s", "../etc/hosts", "/boot/h"},
           {"ln", "/init", "/etc/init2"},
           {"mv", "/etc/hosts", "/etc/hosts.bak"},
           {"rm", "/init"}}) {
    const Outcome outcome = edit(args);
    ASSERT_EQ(outcome.status, 0) << args[0] << ": " << outcome.err;
  }
  fs::create_directories(dir_ / "mnt");
  {
    tamblet_test::ServedMount mount(copy, dir_ / "mnt");
    ASSERT_TRUE(mount.up()) << mount.error_text();
    const fs::path m = dir_ / "mnt";
    fs::create_directory(m / "boot");
    fs::copy_file(dir_ / "new.txt", m / "boot/new.txt");
    fs::create_symlink("../etc/hosts", m / "boot/h");
    fs::create_hard_link(m / "init", m / "etc/init2");
    fs::rename(m / "etc/hosts", m / "etc/hosts.bak");
    fs::remove(m / "init");
    EXPECT_EQ(mount.unmount(), 0) << mount.error_text();
  }
  EXPECT_EQ(tree_of(copy, dir_ / "out2"), tree());
  const Outcome offline = run_tamblet({"ls", "-l", "-R", image()});
  const Outcome mounted = run_tamblet({"ls", "-l", "-R", copy});
  // The mount stamps what it makes with the time of day, the offline verbs
  // leave 0: the listings agree in everything but that column.
  EXPECT_EQ(without_times(offline.out), without_times(mounted.out));
  expect_clean();
  EXPECT_EQ(run_tamblet({"check", copy}).status, 0);
}

}  // namespace

namespace {

// An image another process holds is refused at once, untouched.
TEST_F(EditVerbsTest, AnImageInUseIsRefusedAtOnce) {
  const int fd = ::open(image().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(ostrel_fs::dev::lock_image(fd, ostrel_fs::dev::ImageLock::Shared));
  const std::string before = read_host(image());
  const Outcome outcome = edit({"mkdir", "/x"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err, "mkdir: " + image().string() + ": cannot open: the image is in use by process " +
                             std::to_string(::getpid()) + "\n");
  EXPECT_EQ(read_host(image()), before);
  ::close(fd);
  EXPECT_EQ(edit({"mkdir", "/x"}).status, 0);
}

}  // namespace
