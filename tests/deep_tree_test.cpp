// Deep trees: the verbs that walk an image run on a chain of thousands of
// folders within a small address space and a small number of open files, as
// the built binary; and the walk `extract` and `verify` share, driven
// directly, reopens a folder it let go only when it is the one it made, and
// refuses a folder deeper than it goes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ostrel-fs-sfs/src/image_reader.hpp"
#include "ostrel-fs/src/dev/image_lock.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"
#include "src/view/tree_walk.hpp"
#include "support/host_files.hpp"
#include "support/image_builder.hpp"
#include "support/run_binary.hpp"

namespace {

namespace fs = std::filesystem;
using tamblet_test::Outcome;
using tamblet_test::run_program;
using tamblet_test::run_tamblet;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
constexpr bool SANITIZED = __has_feature(address_sanitizer);
#else
constexpr bool SANITIZED = false;
#endif

constexpr int DEEP = 6000;
constexpr int Z_EVERY = 500;  // a file "z" in every 500th folder of the chain

std::string chain(int depth) {
  std::string path;
  for (int level = 0; level < depth; ++level) path += "/d";
  return path;
}

// In `dir`: a chain of DEEP folders "d", a file "z" (holding its depth) in
// every Z_EVERY-th of them, "leaf" at the bottom and "zz", a hard link to
// it, at the top.
void make_deep_source(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto put = [](int at, const char* name, const std::string& text) {
    const int file = ::openat(at, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(file);
  };
  const int top = ::dup(fd);
  for (int level = 1; level <= DEEP; ++level) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << level;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    ASSERT_GE(fd, 0) << level;
    if (level % Z_EVERY == 0) put(fd, "z", std::to_string(level) + "\n");
  }
  put(fd, "leaf", "deep\n");
  EXPECT_EQ(::linkat(fd, "leaf", top, "zz", 0), 0);
  ::close(fd);
  ::close(top);
}

// Runs the binary with at most 256 open files and, outside the sanitizers
// (which need far more), 96 MiB of address space: room for a walk whose
// memory follows the tree, not for one with a path or a folder per level of
// every level.
Outcome run_limited(const std::vector<std::string>& args) {
  const std::string limits = SANITIZED ? "ulimit -n 256" : "ulimit -n 256; ulimit -v 98304";
  std::vector<std::string> shell{"-c", limits + "; exec \"$0\" \"$@\"", TAMBLET_BINARY};
  shell.insert(shell.end(), args.begin(), args.end());
  return run_program("/bin/sh", shell);
}

std::string head(const std::string& text) { return text.substr(0, 300); }

class DeepImageTest : public ::testing::Test {
 protected:
  // The image is made once, by the first test that runs.
  void SetUp() override {
    if (dir_ != nullptr) return;
    dir_ = new tamblet_test::TempDir("deep");
    fs::create_directory(src());
    make_deep_source(src());
    const Outcome packed = run_tamblet({"pack", "--quiet", src(), image()});
    ASSERT_EQ(packed.status, 0) << head(packed.err);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path src() { return *dir_ / "src"; }
  static std::string image() { return *dir_ / "deep.img"; }

  static tamblet_test::TempDir* dir_;
};

tamblet_test::TempDir* DeepImageTest::dir_ = nullptr;

// `extract` rebuilds the chain (the hard link too, made from the top down to
// the bottom folder), `verify` finds it identical, and the tar archive
// packs back into an image that verifies identical to it as well.
TEST_F(DeepImageTest, ExtractAndVerifyKeepFewFoldersOpen) {
  const fs::path out = *dir_ / "out";
  const Outcome extracted = run_limited({"extract", image(), out});
  EXPECT_EQ(extracted.status, 0) << head(extracted.err);
  EXPECT_EQ(extracted.err, "");
  struct stat link{};
  ASSERT_EQ(::stat((out / "zz").c_str(), &link), 0);
  EXPECT_EQ(link.st_nlink, 2u);
  for (const fs::path& against : {src(), out}) {
    const Outcome verified = run_limited({"verify", image(), against});
    EXPECT_EQ(verified.status, 0) << head(verified.out) << head(verified.err);
    EXPECT_EQ(verified.out + verified.err, "");
  }

  const std::string tar = *dir_ / "deep.tar";
  const Outcome archived = run_program(
      "/bin/sh", {"-c", std::string(SANITIZED ? "" : "ulimit -v 98304; ") + "exec \"$0\" extract \"$1\" - > \"$2\"",
                  TAMBLET_BINARY, image(), tar});
  EXPECT_EQ(archived.status, 0) << head(archived.err);
  const std::string again = *dir_ / "again.img";
  const Outcome repacked = run_tamblet({"pack", "--quiet", "--tar", tar, again});
  ASSERT_EQ(repacked.status, 0) << head(repacked.err);
  const Outcome same = run_limited({"verify", again, out});
  EXPECT_EQ(same.status, 0) << head(same.out) << head(same.err);
  tamblet_test::remove_deep_tree(out);
}

// `ls -l -R --json` prints every entry with its path (the deepest is 12,000
// bytes long) without holding the listing; the text listing, `cat` and
// `stat` of the deepest file, and the verbs that look at every block work
// within the same limits.
TEST_F(DeepImageTest, ListingAndWholeImageVerbsStayWithinTheLimits) {
  const Outcome listed = run_limited({"ls", "-l", "-R", "--json", image(), "/"});
  ASSERT_EQ(listed.status, 0) << head(listed.err);
  const auto doc = nlohmann::json::parse(listed.out);
  EXPECT_EQ(doc.size(), size_t{DEEP + DEEP / Z_EVERY + 2});
  EXPECT_EQ(doc[1]["path"], "/zz");
  bool leaf_seen = false;
  for (const auto& entry : doc) leaf_seen |= entry["path"] == chain(DEEP) + "/leaf";
  EXPECT_TRUE(leaf_seen);

  const Outcome text = run_limited({"ls", "-R", image(), "/"});
  EXPECT_EQ(text.status, 0) << head(text.err);
  EXPECT_NE(text.out.find("\n\n" + chain(DEEP) + ":\nleaf\nz\n"), std::string::npos);

  const Outcome cat = run_limited({"cat", image(), chain(DEEP) + "/leaf"});
  EXPECT_EQ(cat.out, "deep\n") << head(cat.err);
  const Outcome stat = run_limited({"stat", image(), chain(DEEP) + "/leaf"});
  EXPECT_EQ(stat.status, 0) << head(stat.err);

  const tamblet_test::FileSnapshot before(image());
  for (const std::vector<std::string>& verb :
       {std::vector<std::string>{"check", image()}, {"check", "--json", image()},
        {"map", "-o", *dir_ / "deep.html", image()}, {"repair", "--no-undo", image()}}) {
    SCOPED_TRACE(verb[0] + " " + verb[1]);
    const Outcome outcome = run_limited(verb);
    EXPECT_EQ(outcome.status, 0) << head(outcome.out) << head(outcome.err);
  }
  before.expect_unchanged();
}

// --- the walk itself ---------------------------------------------------------

using Walk = tamblet::TreeWalk<int>;

// A host mirror of an image's tree made by the walk, as `extract` makes it:
// each folder made and entered by name without following links, each file
// made empty. `on_file(path)` runs before a file is made.
struct Mirror {
  const ostrel_fs_sfs::ImageReader& reader;
  tamblet::Report& report;
  tamblet::WalkHost host;
  std::function<void(const std::string&)> on_file = [](const std::string&) {};

  void run(const fs::path& top) {
    Walk walk(reader, report, {"extracted", "; skipped"}, host);
    const auto root = walk.root();
    ASSERT_TRUE(root);
    walk.push("/", tamblet::HostFd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), *root);
    walk.walk(
        [&](Walk::Frame& frame, const ostrel_fs_sfs::DirEntry& entry) {
          auto child = walk.child_of(frame, entry);
          if (!child) return;
          if (child->inode.disk.file_type == ostrel_fs_sfs::structs::DiskFileType::Dir) {
            if (!walk.first_meeting(child->path, child->inode)) return;
            ASSERT_EQ(::mkdirat(frame.fd.get(), entry.name.c_str(), 0755), 0) << child->path;
            walk.push(child->path,
                      tamblet::HostFd(::openat(frame.fd.get(), entry.name.c_str(),
                                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
                      child->inode);
            return;
          }
          on_file(child->path);
          const int fd = ::openat(frame.fd.get(), entry.name.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
          if (fd >= 0) ::close(fd);
        },
        [](const Walk::Frame&) {});
  }
};

// An image /a/d/d/.../d (LEVELS folders below /a), then /a/z: by the time
// the walk comes back to /a it has let go of its descriptor.
class WalkReopenTest : public ::testing::Test {
 public:  // the cases below meddle through a reference to the fixture
  static constexpr size_t LEVELS = tamblet::HELD_DIRS + 6;

  void SetUp() override {
    {
      tamblet_test::ImageBuilder image(dir_ / "img");
      const auto a = image.dir(image.root(), "a");
      auto at = a;
      for (size_t level = 0; level < LEVELS; ++level) at = image.dir(at, "d");
      image.file(at, "leaf", "");
      image.file(a, "z", "");
    }
    fs::create_directory(out());
    fs::create_directory(outside());
  }
  fs::path out() const { return dir_ / "out"; }
  fs::path outside() const { return dir_ / "outside"; }
  std::string deepest() const {
    std::string path = "/a";
    for (size_t level = 0; level < LEVELS; ++level) path += "/d";
    return path + "/leaf";
  }
  // Runs the mirror, calling `meddle` when the walk is at the bottom; what
  // the walk reported on standard error.
  std::string mirror(const std::function<void()>& meddle) {
    auto device = ostrel_fs::dev::HostFileDevice::open_read_only((dir_ / "img").string(),
                                                                 ostrel_fs::dev::ImageLock::None);
    auto reader = ostrel_fs_sfs::ImageReader::open(std::move(device.value())).value();
    tamblet::Report report("extract");
    Mirror walk{reader, report, {}};
    walk.on_file = [&](const std::string& path) {
      if (path == deepest()) meddle();
    };
    testing::internal::CaptureStderr();
    walk.run(out());
    return testing::internal::GetCapturedStderr();
  }

  tamblet_test::TempDir dir_;
};

// However /a is moved or swapped meanwhile, "z" goes into the folder the walk
// made as /a, wherever it now is, or nowhere (with an error): never into a
// folder that took its place, nor through a symbolic link.
TEST_F(WalkReopenTest, AFolderIsReopenedOnlyAsTheOneItMade) {
  struct Case {
    const char* what;
    std::function<void(WalkReopenTest&)> meddle;
    std::vector<std::string> z_in;  // folders (under the test's folder) that get "z"
    std::string err;
  };
  const std::string lost =
      "extract: /a: the host directory was moved or replaced meanwhile; the rest of it is not "
      "extracted\n";
  const std::vector<Case> cases{
      {"left alone", [](WalkReopenTest&) {}, {"out/a"}, ""},
      {"/a moved away, a link to another folder in its place",
       [](WalkReopenTest& t) {
         fs::rename(t.out() / "a", t.dir_ / "moved");
         fs::create_directory_symlink(t.outside(), t.out() / "a");
       },
       {"moved"}, ""},
      {"/a/d moved out of /a",
       [](WalkReopenTest& t) { fs::rename(t.out() / "a" / "d", t.outside() / "d"); },
       {"out/a"}, ""},
      {"/a/d moved out, /a swapped for another folder",
       [](WalkReopenTest& t) {
         fs::rename(t.out() / "a" / "d", t.outside() / "d");
         fs::rename(t.out() / "a", t.dir_ / "moved");
         fs::create_directory(t.out() / "a");
       },
       {}, lost},
      {"/a/d moved out, /a swapped for a link",
       [](WalkReopenTest& t) {
         fs::rename(t.out() / "a" / "d", t.outside() / "d");
         fs::rename(t.out() / "a", t.dir_ / "moved");
         fs::create_directory_symlink(t.outside(), t.out() / "a");
       },
       {}, lost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"out", "outside", "moved"}) {
      tamblet_test::remove_deep_tree(dir_ / name);
      fs::remove_all(dir_ / name);
    }
    fs::create_directory(out());
    fs::create_directory(outside());
    EXPECT_EQ(mirror([&] { c.meddle(*this); }), c.err);
    std::vector<std::string> z_in;
    for (const char* folder : {"out/a", "moved", "outside"}) {
      if (fs::exists(fs::symlink_status(dir_ / folder / "z"))) z_in.push_back(folder);
    }
    EXPECT_EQ(z_in, c.z_in);
  }
}

// A folder deeper than the walk goes is refused with an error naming it,
// and nothing below it is made; the folders above it are.
TEST_F(WalkReopenTest, AFolderDeeperThanTheLimitIsRefused) {
  auto device = ostrel_fs::dev::HostFileDevice::open_read_only((dir_ / "img").string(),
                                                               ostrel_fs::dev::ImageLock::None);
  auto reader = ostrel_fs_sfs::ImageReader::open(std::move(device.value())).value();
  tamblet::Report report("extract");
  Mirror walk{reader, report, {false, 3}};
  testing::internal::CaptureStderr();
  walk.run(out());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "extract: /a/d/d/d: more than 3 folders deep; not extracted\n");
  EXPECT_TRUE(report.failed());
  EXPECT_TRUE(fs::is_directory(out() / "a/d/d"));
  EXPECT_FALSE(fs::exists(out() / "a/d/d/d"));
  EXPECT_TRUE(fs::exists(out() / "a/z"));
}

}  // namespace
