// `pack --tar` as a user runs it: the built binary on archives written
// member by member (any format, compression and order) and by the host's own
// tar, compared byte for byte with the image `pack` makes of the folder; the
// archives it refuses; device tables; the dates it stores; free space asked
// for with --size auto+.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/host_files.hpp"
#include "support/run_binary.hpp"
#include "support/tar_writer.hpp"

namespace {

namespace fs = std::filesystem;
using tamblet_test::MemberKind;
using tamblet_test::Outcome;
using tamblet_test::read_host_file;
using tamblet_test::run_program;
using tamblet_test::run_tamblet;
using tamblet_test::TarFilter;
using tamblet_test::TarFormat;
using tamblet_test::TarMember;
using tamblet_test::TempDir;

// One path of a tree; a HardLink names the path of its file.
struct Node {
  std::string path;
  MemberKind kind;
  std::string data;
  int64_t mtime;
};

std::string bytes_of(size_t length, char seed) {
  std::string text(length, '\0');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(seed + i * 7 + i / 4096);
  return text;
}

// Files of 0, 1, 13 and 1040 blocks (direct, indirect, double-indirect
// maps), folders three deep, a name longer than 100 bytes, a UTF-8 name, a
// symbolic link, and hard links within and across folders. Times are whole
// seconds, as ustar and GNU archives store them.
std::vector<Node> sample_tree() {
  const std::string long_name(120, 'n');
  return {
      {"a", MemberKind::Dir, "", 1600000001},
      {"a/b", MemberKind::Dir, "", 1600000002},
      {"a/b/c", MemberKind::Dir, "", 1600000003},
      {"a/b/c/deep.txt", MemberKind::File, "deep\n", 1600000004},
      {"a/empty", MemberKind::File, "", 1600000005},
      {"a/thirteen", MemberKind::File, bytes_of(13 * 4096 - 5, 'x'), 1600000006},
      {"big", MemberKind::File, bytes_of(1040 * 4096 + 17, 'b'), 1600000007},
      {"d/" + long_name, MemberKind::File, "long\n", 1600000008},
      {"d", MemberKind::Dir, "", 1600000009},
      {"d/\xc3\xbc" "ber", MemberKind::File, "utf8", 1600000010},
      {"hello", MemberKind::File, "hello\n", 1600000011},
      {"d/second", MemberKind::HardLink, "hello", 0},
      {"third", MemberKind::HardLink, "hello", 0},
      {"link", MemberKind::SymLink, "a/b/c/deep.txt", 1600000012},
      {"z", MemberKind::Dir, "", 1600000013},
  };
}

// Makes the tree as a host folder at `root`, times included.
void make_folder(const fs::path& root, const std::vector<Node>& tree) {
  fs::create_directories(root);
  std::vector<Node> sorted = tree;
  std::sort(sorted.begin(), sorted.end(), [](const Node& a, const Node& b) { return a.path < b.path; });
  for (const Node& node : sorted) {
    const fs::path path = root / node.path;
    fs::create_directories(path.parent_path());
    switch (node.kind) {
      case MemberKind::Dir: fs::create_directories(path); break;
      case MemberKind::File: tamblet_test::write_host_text(path, node.data); break;
      case MemberKind::SymLink: fs::create_symlink(node.data, path); break;
      default: break;
    }
  }
  for (const Node& node : sorted) {
    if (node.kind == MemberKind::HardLink) fs::create_hard_link(root / node.data, root / node.path);
  }
  // Deepest first, so that making an entry does not change its folder's time.
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
    if (it->kind == MemberKind::HardLink) continue;
    const timespec times[2] = {{it->mtime, 0}, {it->mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / it->path).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  const timespec root_times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, root.c_str(), root_times, 0), 0);
}

// The tree's members in `order` (a permutation of its indices): the first
// member of a hard-linked file carries its content, the others link to it.
// `root` adds a "./" member for the root folder first; without `dirs` the
// folders that hold anything are left for pack to make.
std::vector<TarMember> members_of(const std::vector<Node>& tree, const std::vector<size_t>& order,
                                  bool root, bool dirs) {
  std::map<std::string, std::vector<std::string>> names;  // file -> its names
  for (const Node& node : tree) {
    if (node.kind == MemberKind::HardLink) names[node.data].push_back(node.path);
    if (node.kind == MemberKind::File) names[node.path].insert(names[node.path].begin(), node.path);
  }
  std::map<std::string, std::string> first;  // file -> the member carrying it
  std::vector<TarMember> members;
  if (root) members.push_back({"./", MemberKind::Dir, "", 1600000000});
  for (size_t index : order) {
    const Node& node = tree[index];
    const auto inside = [&](const Node& other) { return other.path.starts_with(node.path + "/"); };
    if (node.kind == MemberKind::Dir && !dirs && std::any_of(tree.begin(), tree.end(), inside)) continue;
    if (node.kind != MemberKind::File && node.kind != MemberKind::HardLink) {
      members.push_back({node.path, node.kind, node.data, node.mtime});
      continue;
    }
    const std::string file = node.kind == MemberKind::File ? node.path : node.data;
    const auto carried = first.find(file);
    if (carried != first.end()) {
      members.push_back({node.path, MemberKind::HardLink, carried->second, 0});
      continue;
    }
    first[file] = node.path;
    const Node& content = *std::find_if(tree.begin(), tree.end(), [&](const Node& n) { return n.path == file; });
    members.push_back({node.path, MemberKind::File, content.data, content.mtime});
  }
  return members;
}

std::vector<size_t> order_of(size_t count, int how) {
  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = i;
  if (how == 1) std::reverse(order.begin(), order.end());
  if (how == 2) std::shuffle(order.begin(), order.end(), std::mt19937(2024));
  return order;
}

// Folders before what they hold, which a reversed or shuffled order breaks;
// for archives that list their folders in any order, pack makes them anyway.
class PackTarTest : public ::testing::Test {
 protected:
  fs::path folder() const { return dir_ / "src"; }
  fs::path image(const std::string& name) const { return dir_ / name; }

  Outcome pack(std::vector<std::string> args) const {
    args.insert(args.begin(), "pack");
    return run_tamblet(args);
  }
  std::string packed(const std::vector<std::string>& options, const std::string& source,
                     const std::string& name, bool tar) {
    std::vector<std::string> args = options;
    if (tar) args.push_back("--tar");
    args.push_back(source);
    args.push_back(image(name).string());
    const Outcome outcome = pack(args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const auto bytes = read_host_file(image(name));
    return std::string(bytes.begin(), bytes.end());
  }

  TempDir dir_{"pack_tar"};
};

TEST_F(PackTarTest, AnArchiveOfAFolderGivesTheFoldersImage) {
  const auto tree = sample_tree();
  make_folder(folder(), tree);
  for (const bool keep : {false, true}) {
    const std::vector<std::string> options = keep ? std::vector<std::string>{"--quiet", "--keep-times"}
                                                  : std::vector<std::string>{"--quiet"};
    const std::string expected = packed(options, folder().string(), "folder.img", false);
    struct Case {
      TarFormat format;
      TarFilter filter;
      int order;
      bool root;
      bool dirs;
    };
    std::vector<Case> cases = {
        {TarFormat::Pax, TarFilter::None, 0, true, true},
        {TarFormat::Gnu, TarFilter::None, 1, true, true},
        {TarFormat::Pax, TarFilter::Gzip, 2, true, true},
        {TarFormat::Gnu, TarFilter::Xz, 2, true, true},
        {TarFormat::Pax, TarFilter::Zstd, 1, true, true},
    };
    // Without --keep-times the folders' times do not count: an archive that
    // lists no folder, or not the root, gives the same image.
    if (!keep) {
      cases.push_back({TarFormat::Gnu, TarFilter::None, 2, false, false});
      cases.push_back({TarFormat::Pax, TarFilter::Gzip, 1, false, true});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "keep " << keep << " format " << int(c.format) << " filter "
                                      << int(c.filter) << " order " << c.order << " dirs " << c.dirs);
      const fs::path archive = dir_ / "a.tar";
      tamblet_test::write_tar(archive, members_of(tree, order_of(tree.size(), c.order), c.root, c.dirs),
                              c.format, c.filter);
      EXPECT_TRUE(packed(options, archive.string(), "tar.img", true) == expected);
      // The same archive through a pipe.
      const Outcome piped = run_program(
          "/bin/sh", {"-c", "cat \"$1\" | \"$2\" pack \"$3\" --tar - \"$4\"", "sh", archive.string(),
                      TAMBLET_BINARY, keep ? "--keep-times" : "--quiet", image("pipe.img").string()});
      EXPECT_EQ(piped.status, 0) << piped.err;
      const auto bytes = read_host_file(image("pipe.img"));
      EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == expected);
    }
  }
}

// The host's tar as a user runs it, in its own member order; ustar where the
// names fit it.
TEST_F(PackTarTest, TheHostsTarGivesTheSameImage) {
  if (::access("/usr/bin/tar", X_OK) != 0 && ::access("/bin/tar", X_OK) != 0) {
    GTEST_SKIP() << "no tar on this host";
  }
  auto tree = sample_tree();
  tree.erase(std::remove_if(tree.begin(), tree.end(), [](const Node& n) { return n.path.size() > 100; }),
             tree.end());
  make_folder(folder(), tree);
  const std::string expected = packed({"--quiet", "--keep-times"}, folder().string(), "folder.img", false);
  for (const std::string format : {"gnu", "pax", "ustar"}) {
    for (const std::string compress : {"", "-z"}) {
      SCOPED_TRACE(format + " " + compress);
      const fs::path archive = dir_ / "host.tar";
      std::vector<std::string> args = {"--format=" + format, "-cf", archive.string(), "-C",
                                       folder().string(), "."};
      if (!compress.empty()) args.insert(args.begin(), compress);
      args.insert(args.begin(), "tar");
      const Outcome made = run_program("/usr/bin/env", args);
      ASSERT_EQ(made.status, 0) << made.err;
      EXPECT_TRUE(packed({"--quiet", "--keep-times"}, archive.string(), "tar.img", true) == expected);
    }
  }
}

// extract IMAGE - writes an archive that packs back into the same image,
// times included.
TEST_F(PackTarTest, AnImageExtractedAsAnArchivePacksBackTheSame) {
  make_folder(folder(), sample_tree());
  const std::string expected = packed({"--quiet", "--keep-times"}, folder().string(), "folder.img", false);
  const Outcome round = run_program(
      "/bin/sh", {"-c", "\"$1\" extract \"$2\" - | \"$1\" pack --quiet --keep-times --tar - \"$3\"", "sh",
                  TAMBLET_BINARY, image("folder.img").string(), image("back.img").string()});
  ASSERT_EQ(round.status, 0) << round.err;
  const auto bytes = read_host_file(image("back.img"));
  EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == expected);
}

// What tar does on extraction, pack does: a later member replaces an earlier
// one, a folder listed again keeps what it holds, and a hard link names the
// file its target held when the link came.
TEST_F(PackTarTest, LaterMembersReplaceEarlierOnes) {
  tamblet_test::write_tar(dir_ / "a.tar", {
      {"d/x", MemberKind::File, "old x", 0},
      {"keep", MemberKind::HardLink, "d/x", 0},
      {"d/x", MemberKind::File, "new x", 0},
      {"d", MemberKind::Dir, "", 0},
      {"d/y", MemberKind::File, "y", 0},
      {"gone", MemberKind::Dir, "", 0},
      {"gone/inner", MemberKind::File, "i", 0},
      {"gone", MemberKind::File, "a file now", 0},
  });
  make_folder(folder(), {{"d", MemberKind::Dir, "", 0},
                         {"d/x", MemberKind::File, "new x", 0},
                         {"d/y", MemberKind::File, "y", 0},
                         {"keep", MemberKind::File, "old x", 0},
                         {"gone", MemberKind::File, "a file now", 0}});
  EXPECT_TRUE(packed({"--quiet"}, (dir_ / "a.tar").string(), "tar.img", true) ==
              packed({"--quiet"}, folder().string(), "folder.img", false));
}

// Archives pack refuses: one line naming the member, status 1, the image
// that was there untouched and nothing left beside it.
TEST_F(PackTarTest, RefusedArchivesLeaveTheImageUntouched) {
  const fs::path good = dir_ / "good.tar";
  tamblet_test::write_tar(good, {{"a", MemberKind::File, "aaaa", 0},
                                 {"big", MemberKind::File, bytes_of(20000, 'q'), 0},
                                 {"z", MemberKind::File, "z", 0}});
  const auto whole = read_host_file(good);
  const auto cut = [&](const std::string& name, size_t length, TarFilter filter) {
    const fs::path path = dir_ / name;
    if (filter == TarFilter::None) {
      tamblet_test::write_host_text(path, std::string(whole.begin(), whole.begin() + length));
    } else {
      // Content that does not compress, so that the cut falls inside it.
      const auto noise = tamblet_test::xorshift_bytes(200000, 7);
      tamblet_test::write_tar(path, {{"a", MemberKind::File, "aaaa", 0},
                                     {"big", MemberKind::File, std::string(noise.begin(), noise.end()), 0}},
                              TarFormat::Pax, filter);
      const auto packed_bytes = read_host_file(path);
      tamblet_test::write_host_text(path, std::string(packed_bytes.begin(), packed_bytes.begin() + length));
    }
    return path;
  };
  struct Case {
    std::string label;
    std::vector<TarMember> members;  // empty: `archive` is given
    fs::path archive;
    std::string message;  // after "cannot pack ARCHIVE: "
  };
  const std::vector<Case> cases = {
      {"dot-dot", {{"ok", MemberKind::File, "x", 0}, {"../x", MemberKind::File, "y", 0}}, {},
       "member ../x: name leaves the root (\"..\")"},
      {"inner dot-dot", {{"a/../../x", MemberKind::File, "y", 0}}, {},
       "member a/../../x: name leaves the root (\"..\")"},
      {"absolute", {{"/etc/passwd", MemberKind::File, "y", 0}}, {}, "member /etc/passwd: absolute name"},
      {"missing link", {{"a", MemberKind::File, "x", 0}, {"b", MemberKind::HardLink, "nothing", 0}}, {},
       "member b: hard link to missing member nothing"},
      {"link before its file", {{"b", MemberKind::HardLink, "a", 0}, {"a", MemberKind::File, "x", 0}}, {},
       "member b: hard link to missing member a"},
      {"file as a folder", {{"f", MemberKind::File, "x", 0}, {"f/g", MemberKind::File, "y", 0}}, {},
       "member f/g: f is not a directory"},
      {"long name", {{std::string(256, 'l'), MemberKind::File, "y", 0}}, {},
       "member " + std::string(256, 'l') + ": name longer than 255 bytes"},
      {"cut in a header", {}, cut("h.tar", 700, TarFilter::None),
       "Truncated input file (needed 512 bytes, only 188 available)"},
      {"cut in content", {}, cut("c.tar", 1024 + 512 + 3000, TarFilter::None),
       "member big: truncated archive: the content ends early"},
      {"cut gzip", {}, cut("g.tar.gz", 100000, TarFilter::Gzip), "member big: truncated gzip input"},
      {"not an archive", {}, [&] { tamblet_test::write_host_text(dir_ / "n.tar", std::string(3000, 'x')); return dir_ / "n.tar"; }(),
       "Unrecognized archive format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path archive = c.archive;
    if (archive.empty()) {
      archive = dir_ / "bad.tar";
      tamblet_test::write_tar(archive, c.members, TarFormat::Pax);
    }
    const fs::path target = dir_ / "out" / "img";
    fs::create_directories(target.parent_path());
    tamblet_test::write_host_text(target, "old");
    const Outcome outcome = pack({"--tar", archive.string(), target.string()});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "pack: cannot pack " + archive.string() + ": " + c.message + "\n");
    EXPECT_TRUE(tamblet_test::read_host_text(target) == "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  }
}

// Devices, FIFOs and sockets are skipped with a warning unless the device
// table makes them; the table works the same on a folder and an archive.
TEST_F(PackTarTest, DeviceTablesMakeCharacterDevices) {
  tamblet_test::write_tar(dir_ / "a.tar", {{"dev", MemberKind::Dir, "", 0},
                                           {"dev/console", MemberKind::CharDevice, "", 0},
                                           {"dev/null", MemberKind::CharDevice, "", 0},
                                           {"pipe", MemberKind::Fifo, "", 0},
                                           {"f", MemberKind::File, "x", 0}});
  const fs::path table = dir_ / "devices";
  tamblet_test::write_host_text(table, "# console and a new one\n/dev/console c 5\n\ndev/tty0 c 1024\n");
  const Outcome outcome = pack({"--tar", (dir_ / "a.tar").string(), "--devices", table.string(),
                                image("tar.img").string()});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err,
            "pack: warning: skipping dev/null: a character device\n"
            "pack: warning: skipping pipe: a FIFO\n"
            "packed 1 files, 1 directories, 0 symlinks, 0 hard links, 2 devices, 2 skipped; "
            "10 blocks used of 16\n");
  const auto doc = nlohmann::json::parse(run_tamblet({"ls", "--json", image("tar.img").string(), "/dev"}).out);
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0]["name"], "console");
  EXPECT_EQ(doc[0]["type"], "chardev");
  EXPECT_EQ(nlohmann::json::parse(run_tamblet({"stat", "--json", image("tar.img").string(), "/dev/tty0"}).out)["device_id"], 1024);

  // The same tree from a folder: the host's FIFO where the table names it.
  fs::create_directories(folder() / "dev");
  ASSERT_EQ(::mkfifo((folder() / "dev/console").c_str(), 0644), 0);
  tamblet_test::write_host_text(folder() / "f", "x");
  EXPECT_TRUE(packed({"--quiet", "--devices", table.string()}, folder().string(), "folder.img", false) ==
              [&] {
                tamblet_test::write_tar(dir_ / "b.tar", {{"dev/console", MemberKind::Fifo, "", 0},
                                                         {"f", MemberKind::File, "x", 0}});
                return packed({"--quiet", "--devices", table.string()}, (dir_ / "b.tar").string(), "b.img", true);
              }());

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"dev/console b 5\n", "line 1: only character devices (c) can be made"},
      {"dev/console c x\n", "line 1: the id is not a decimal number below 2^64"},
      {"dev/console c\n", "line 1: expected PATH c ID"},
      {"\nf c 1\n", "line 2: f is already in the tree"},
      {"nowhere/tty c 1\n", "line 1: nowhere/tty: no such directory in the tree"},
      {"../x c 1\n", "line 1: ../x: name leaves the root (\"..\")"},
  };
  for (const auto& [text, message] : bad) {
    SCOPED_TRACE(text);
    tamblet_test::write_host_text(table, text);
    const Outcome refused = pack({"--quiet", "--devices", table.string(), folder().string(),
                                  image("bad.img").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "pack: cannot pack: " + table.string() + " " + message + "\n");
    EXPECT_FALSE(fs::exists(image("bad.img")));
  }
}

int64_t mtime_of(const fs::path& image, const std::string& path) {
  const Outcome stat = run_tamblet({"stat", "--json", image.string(), path});
  EXPECT_EQ(stat.status, 0) << stat.err;
  return nlohmann::json::parse(stat.out)["mtime"].get<int64_t>();
}

// SOURCE_DATE_EPOCH clamps kept times; --time sets every time; both give
// the same bytes run after run.
TEST_F(PackTarTest, DatesAreClampedOrSet) {
  make_folder(folder(), {{"old", MemberKind::File, "o", 1000}, {"new", MemberKind::File, "n", 2000000000}});
  const auto run = [&](const std::string& env, const std::string& options, const std::string& name) {
    const Outcome outcome = run_program(
        "/bin/sh", {"-c", env + " \"$1\" pack --quiet " + options + " \"$2\" \"$3\"", "sh",
                    TAMBLET_BINARY, folder().string(), image(name).string()});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return read_host_file(image(name));
  };
  const auto clamped = run("SOURCE_DATE_EPOCH=1500000000", "--keep-times", "c1.img");
  EXPECT_EQ(mtime_of(image("c1.img"), "old"), 1000);
  EXPECT_EQ(mtime_of(image("c1.img"), "new"), 1500000000);
  EXPECT_EQ(mtime_of(image("c1.img"), "/"), 1500000000);
  EXPECT_EQ(run("SOURCE_DATE_EPOCH=1500000000", "--keep-times", "c2.img"), clamped);
  // Without --keep-times there is nothing to clamp: every time stays 0.
  run("SOURCE_DATE_EPOCH=1500000000", "", "zero.img");
  EXPECT_EQ(mtime_of(image("zero.img"), "new"), 0);

  const auto set = run("SOURCE_DATE_EPOCH=5", "--time 1234567890", "t1.img");
  for (const std::string path : {"/", "old", "new"}) EXPECT_EQ(mtime_of(image("t1.img"), path), 1234567890);
  EXPECT_EQ(run("", "--time 1234567890", "t2.img"), set);

  const Outcome bad_env = run_program("/bin/sh", {"-c", "SOURCE_DATE_EPOCH=soon \"$1\" pack --keep-times \"$2\" \"$3\"",
                                                  "sh", TAMBLET_BINARY, folder().string(), image("x.img").string()});
  EXPECT_EQ(bad_env.status, 1);
  EXPECT_EQ(bad_env.err, "pack: cannot pack: SOURCE_DATE_EPOCH: expected seconds since 1970 as a decimal number, got \"soon\"\n");
  // A bad --time, or --time with --keep-times, is a usage error.
  const Outcome bad_time = pack({"--time", "-1", folder().string(), image("x.img").string()});
  EXPECT_EQ(bad_time.status, 2);
  EXPECT_NE(bad_time.err.find("--time: expected seconds since 1970"), std::string::npos) << bad_time.err;
  EXPECT_EQ(pack({"--time", "5", "--keep-times", folder().string(), image("x.img").string()}).status, 2);
  EXPECT_FALSE(fs::exists(image("x.img")));
}

uint64_t info_field(const fs::path& image, const std::string& field) {
  const Outcome info = run_tamblet({"info", "--json", image.string()});
  EXPECT_EQ(info.status, 0) << info.err;
  return nlohmann::json::parse(info.out)[field].get<uint64_t>();
}

// --size auto+SIZE and auto+N% leave that much free on top of the exact size.
TEST_F(PackTarTest, AutoSizeWithRoomToGrow) {
  make_folder(folder(), {{"f", MemberKind::File, bytes_of(100 * 4096, 'f'), 0}});
  packed({"--quiet"}, folder().string(), "exact.img", false);
  const uint64_t exact = info_field(image("exact.img"), "blocks");
  EXPECT_EQ(info_field(image("exact.img"), "free_blocks"), 0u);
  packed({"--quiet", "--size", "auto+1M"}, folder().string(), "mega.img", false);
  EXPECT_EQ(info_field(image("mega.img"), "free_blocks"), 256u);
  EXPECT_EQ(info_field(image("mega.img"), "inode_capable_blocks"), 256u);
  packed({"--quiet", "--size", "auto+5000"}, folder().string(), "bytes.img", false);
  EXPECT_EQ(info_field(image("bytes.img"), "free_blocks"), 2u);
  packed({"--quiet", "--size", "auto+10%"}, folder().string(), "pct.img", false);
  EXPECT_EQ(info_field(image("pct.img"), "free_blocks"), (exact + 9) / 10);
  for (const std::string size : {"auto+", "auto+%", "auto+x%", "auto+5%%", "auto+-1"}) {
    const Outcome refused = pack({"--size", size, folder().string(), image("bad.img").string()});
    EXPECT_EQ(refused.status, 2) << size;
    EXPECT_TRUE(refused.err.ends_with("see 'tamblet help pack'\n")) << refused.err;
  }
}

}  // namespace
