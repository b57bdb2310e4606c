/*
 * Gives tests temporary folders, whole-file reads, writes and patches, and predictable bytes. A
 * TempDir is emptied by remove_deep_tree, which walks down and up by descriptors, before
 * remove_all takes the folder itself. FileSnapshot reads a file when made and again when compared,
 * and the byte-vector patch goes through the text one.
 */
#include "support/host_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tamblet_test {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::string name = (fs::temp_directory_path() / (prefix + "_XXXXXX")).string();
  // mkdtemp writes the chosen characters over the X's in place, so name holds the real path
  // afterwards.
  if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("cannot make " + name);
  path_ = name;
}

TempDir::~TempDir() {
  remove_deep_tree(path_);
  // With an error code remove_all does not throw for file system errors, which would end the
  // program from a destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

namespace {

// The first subfolder of the folder open as `fd` (not following symbolic
// links), after unlinking every other kind of entry in it; "" when none.
std::string clear_files_of(int fd) {
  // closedir closes the descriptor it was given, so it gets a duplicate and fd stays usable. The
  // duplicate shares fd's read position: fd must be freshly opened for each call, as
  // remove_deep_tree does, or the listing would start at its end.
  DIR* listing = ::fdopendir(::dup(fd));
  if (listing == nullptr) return {};
  std::string folder;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status{};
    // Not following links makes a link to a folder count as a plain entry: the link is unlinked
    // and its target is left alone.
    if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(status.st_mode)) {
      ::unlinkat(fd, name.c_str(), 0);
    } else if (folder.empty()) {
      // Further subfolders wait for a later pass, when the parent is opened and listed again.
      folder = name;
    }
  }
  ::closedir(listing);
  return folder;
}

}  // namespace

void remove_deep_tree(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  std::vector<std::string> names;  // from `dir` down to the open folder
  // For dir/a/b the walk enters a, then b, and names is {a, b}. With b empty it goes up to a and
  // removes b, then up to dir and removes a; an empty names then ends the loop.
  while (fd >= 0) {
    const std::string down = clear_files_of(fd);
    if (!down.empty()) {
      const int next = ::openat(fd, down.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) break;
      ::close(fd);
      fd = next;
      names.push_back(down);
      continue;
    }
    if (names.empty()) break;
    const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = up;
    // A folder that cannot be removed must end the walk, since the next listing would find it
    // again and the loop would not finish.
    if (fd < 0 || ::unlinkat(fd, names.back().c_str(), AT_REMOVEDIR) != 0) break;
    names.pop_back();
  }
  if (fd >= 0) ::close(fd);
}

ToolFolderTest::ToolFolderTest(const std::string& prefix) : root_(prefix) {
  fs::create_directory(src());
  fs::create_directory(out());
}

std::vector<std::string> ToolFolderTest::tool_options(const std::vector<std::string>& more) const {
  std::vector<std::string> args{"-s", src(), "-t", out(), "-n", "sfs.img"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

void ToolFolderTest::open_up_for_nobody() const {
  // mkdtemp gives the root folder to its owner alone, so opening only src and out would not let
  // another user reach them.
  for (const fs::path& dir : {root_.path(), src(), out()}) {
    fs::permissions(dir, fs::perms::all, fs::perm_options::replace);
  }
  fs::permissions(image(), fs::perms::all, fs::perm_options::replace);
}

std::vector<uint8_t> read_host_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators take the bytes as they are, where formatted reading would skip white
  // space.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_host_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_host_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_host_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void patch_host_text(const fs::path& path, uint64_t offset, std::string_view text) {
  // Opening for both reading and writing keeps the existing content and fails on a missing file;
  // writing alone would empty it.
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  ASSERT_TRUE(file.good()) << "cannot patch " << path;
}

void patch_host_file(const fs::path& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  patch_host_text(path, offset,
                  std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void make_read_only_for_everyone(const fs::path& path) {
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace);
  fs::permissions(path.parent_path(), fs::perms::all, fs::perm_options::replace);
}

// Reading changes at most the access time, which is not compared.
FileSnapshot::FileSnapshot(const fs::path& path) : path_(path), bytes_(read_host_text(path)) {
  struct stat status{};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  modified_ = status.st_mtim;
  changed_ = status.st_ctim;
}

// The change time also shows a write whose modification time was set back. A failed stat stops the
// check, as there would be no times to compare.
void FileSnapshot::expect_unchanged() const {
  EXPECT_EQ(read_host_text(path_), bytes_) << path_;
  struct stat status{};
  ASSERT_EQ(::stat(path_.c_str(), &status), 0) << path_;
  EXPECT_EQ(status.st_mtim.tv_sec, modified_.tv_sec) << path_;
  EXPECT_EQ(status.st_mtim.tv_nsec, modified_.tv_nsec) << path_;
  EXPECT_EQ(status.st_ctim.tv_sec, changed_.tv_sec) << path_;
  EXPECT_EQ(status.st_ctim.tv_nsec, changed_.tv_nsec) << path_;
}

std::string le16(uint16_t value) {
  return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
}

// The low half goes first: 0x12345678 becomes the bytes 78 56 34 12.
std::string le32(uint32_t value) {
  return le16(static_cast<uint16_t>(value & 0xFFFF)) + le16(static_cast<uint16_t>(value >> 16));
}

std::string letter_text(size_t length) {
  std::string text(length, '\0');
  // Steps of 7 pass through all 26 letters before repeating. Block 0 starts with 'a'; at i = 4096
  // the sum is 28672 + 1, which leaves 21, so block 1 starts with 'v'. The starting letters repeat
  // after 26 blocks.
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return text;
}

std::vector<uint8_t> xorshift_bytes(size_t length, uint32_t seed) {
  std::vector<uint8_t> bytes(length);
  // The + 1 gives seed 0 the state 1, because a zero state would stay zero through every shift.
  // From state 1 the first round gives 0x42021, so the first byte is 0x21.
  uint32_t state = seed * 2654435761u + 1;
  for (uint8_t& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<uint8_t>(state);
  }
  return bytes;
}

}  // namespace tamblet_test
