#include "support/fuse_mount.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "ostrel-fs-sfs/src/lib.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"
#include "support/run_binary.hpp"

// Last: it defines BLOCK_SIZE as a macro.
#include <sys/mount.h>

namespace tamblet_test {

namespace {

using ostrel_fs::vfs::FileType;
using ostrel_fs::vfs::INode;
using ostrel_fs::vfs::INodeId;
using Clock = std::chrono::steady_clock;

constexpr const char* FUSERMOUNT = "/usr/bin/fusermount3";

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

int decode_status(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

std::string fuse_unavailable_reason() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is missing or not usable";
  if (::access(FUSERMOUNT, X_OK) != 0) return "fusermount3 is not installed";
  if (::geteuid() != 0) return "the tests mount and unmount as root";
  return "";
}

ScratchDir::ScratchDir() {
  char pattern[] = "/tmp/tamblet-mount-XXXXXX";
  path_ = ::mkdtemp(pattern);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string make_tool_image(const std::string& dir) {
  const std::string source = dir + "/empty-source";
  std::filesystem::create_directories(source);
  const std::string image = dir + "/sfs.img";
  std::ofstream(image).close();
  const auto made = run_program(TAMBLET_BINARY, {"-s", source, "-t", dir, "-n", "sfs.img", "create"});
  EXPECT_EQ(made.status, 0) << made.err;
  return image;
}

bool is_mount_point(const std::string& path) {
  const std::string wanted = real_path(path);
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point == wanted) return true;
  }
  return false;
}

int run_quietly(const std::string& program, const std::vector<std::string>& args) {
  return run_program(program, args).status;
}

ServedMount::ServedMount(const std::string& image, const std::string& mountpoint,
                         const std::vector<std::string>& extra)
    : mountpoint_(real_path(mountpoint)), error_file_(mountpoint_ + ".server-stderr") {
  std::vector<std::string> args = {TAMBLET_BINARY, "mount", "-f"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(image);
  args.push_back(mountpoint_);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // The server gets the signal dispositions a shell gives a foreground job.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    const int null = ::open("/dev/null", O_RDWR);
    const int err = ::open(error_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(NOT_RUN);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!up() && Clock::now() < deadline) {
    int wait_status = 0;
    if (::waitpid(pid_, &wait_status, WNOHANG) == pid_) {
      status_ = decode_status(wait_status);
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ServedMount::~ServedMount() {
  if (pid_ > 0) {
    if (up()) run_quietly(FUSERMOUNT, {"-u", "-z", mountpoint_});
    if (wait(std::chrono::seconds(30)) < 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  if (is_mount_point(mountpoint_)) ::umount2(mountpoint_.c_str(), MNT_DETACH);
  ::unlink(error_file_.c_str());
}

int ServedMount::unmount() {
  if (pid_ > 0 && up()) {
    const auto done = run_program(FUSERMOUNT, {"-u", mountpoint_});
    EXPECT_EQ(done.status, 0) << done.err;
  }
  return wait();
}

int ServedMount::stop_with(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
  return wait();
}

int ServedMount::wait(std::chrono::seconds limit) {
  if (pid_ <= 0) return status_;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int wait_status = 0;
    if (::waitpid(pid_, &wait_status, WNOHANG) == pid_) {
      status_ = decode_status(wait_status);
      pid_ = -1;
      return status_;
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ServedMount::error_text() const {
  std::ifstream in(error_file_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

// Blocks an inode owns besides its content blocks: the single-indirect block
// from 12 content blocks on, the double-indirect block from 1036 on, and one
// second-level block per started 1024 content blocks beyond 1036.
uint64_t map_blocks(uint64_t blocks) {
  uint64_t extra = blocks >= 12 ? 1 : 0;
  if (blocks >= 1036) extra += 1 + (blocks - 1036 + 1023) / 1024;
  return extra;
}

struct Census {
  std::map<INodeId, uint64_t> names;  // entries naming each inode ("." and ".." aside)
  std::map<INodeId, ostrel_fs::vfs::Metadata> metadata;
  std::map<INodeId, uint64_t> subdirs;
  std::vector<std::string> problems;
};

void walk(INode& dir, INodeId self, INodeId parent, const std::string& path, Census& census) {
  for (uint64_t index = 0;; ++index) {
    auto entry = dir.get_entry_with_metadata(index);
    if (!entry) {
      if (entry.error() != ostrel_fs::vfs::FsError::EntryNotFound) {
        census.problems.push_back(fmt::format("{}: entry {}: {}", path, index, entry.error()));
      }
      return;
    }
    const auto& [m, name] = *entry;
    if (index < 2) {
      const INodeId want = index == 0 ? self : parent;
      if (name != (index == 0 ? "." : "..") || m.inode_id != want) {
        census.problems.push_back(fmt::format("{}: entry {} is {} -> {}", path, index, name, m.inode_id));
      }
      continue;
    }
    census.metadata[m.inode_id] = m;
    if (++census.names[m.inode_id] > 1 && m.file_type == FileType::Dir) {
      census.problems.push_back(fmt::format("{}/{}: a directory with two names", path, name));
      continue;
    }
    if (m.file_type == FileType::Dir) {
      census.subdirs[self] += 1;
      const auto child = dir.find(name);
      if (!child) {
        census.problems.push_back(fmt::format("{}/{}: {}", path, name, child.error()));
        continue;
      }
      walk(**child, m.inode_id, self, path + "/" + name, census);
    }
  }
}

uint64_t free_bits(const std::string& image, uint64_t total, uint64_t map_blocks_count) {
  std::ifstream in(image, std::ios::binary);
  in.seekg(2 * 4096);
  std::vector<char> bytes(map_blocks_count * 4096);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  uint64_t count = 0;
  for (uint64_t bit = 0; bit < total; ++bit) {
    count += (static_cast<uint8_t>(bytes[bit / 8]) >> (bit % 8)) & 1;
  }
  return count;
}

uint32_t super_block_field(const std::string& image, std::streamoff offset) {
  std::ifstream in(image, std::ios::binary);
  in.seekg(offset);
  uint8_t b[4] = {};
  in.read(reinterpret_cast<char*>(b), 4);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

void check_counts(const Census& census, uint64_t root_blocks, std::vector<std::string>& problems,
                  uint64_t& owned) {
  owned = 1 + root_blocks + map_blocks(root_blocks);
  for (const auto& [id, m] : census.metadata) {
    const uint64_t names = census.names.at(id);
    const uint64_t subdirs = census.subdirs.contains(id) ? census.subdirs.at(id) : 0;
    const uint64_t want = m.file_type == FileType::Dir ? 2 + subdirs : names;
    if (m.link_count != want) {
      problems.push_back(fmt::format("inode {}: link count {}, expected {}", id, m.link_count, want));
    }
    owned += 1 + m.block_count + map_blocks(m.block_count);
  }
}

}  // namespace

std::vector<std::string> image_problems(const std::string& path) {
  auto device = ostrel_fs::dev::HostFileDevice::open_read_only(path);
  if (!device) return {"cannot open the image: " + device.error().message()};
  auto opened = ostrel_fs_sfs::SimpleFileSystem::open(std::move(*device));
  if (!opened) return {fmt::format("cannot mount the image: {}", opened.error())};
  const auto fs = *opened;
  const auto root = fs->root_inode();
  const auto root_meta = root->metadata();
  Census census;
  walk(*root, root_meta->inode_id, root_meta->inode_id, "", census);
  const uint64_t root_subdirs = census.subdirs[root_meta->inode_id];
  if (root_meta->link_count != 2 + root_subdirs) {
    census.problems.push_back(fmt::format("root: link count {}", root_meta->link_count));
  }
  uint64_t owned = 0;
  check_counts(census, root_meta->block_count, census.problems, owned);
  const auto info = fs->info();
  const uint64_t map_count = super_block_field(path, 44);
  const uint64_t expected_free = info.total_blocks - 1 - map_count - owned;
  if (info.free_blocks != expected_free) {
    census.problems.push_back(
        fmt::format("free blocks {}, but the inodes leave {} free", info.free_blocks, expected_free));
  }
  const uint64_t bits = free_bits(path, info.total_blocks, map_count);
  if (bits != info.free_blocks) {
    census.problems.push_back(fmt::format("free map has {} free bits, super block says {}", bits,
                                          info.free_blocks));
  }
  return census.problems;
}

}  // namespace tamblet_test
