// The FUSE adapter inside the test process: serving a stand-in volume, how a
// fatal error of the library on a serving thread, and a failed final sync,
// end the service; what the kernel keeps of a directory's attributes when a
// request that read them is answered only after the directory changed; and,
// serving a damaged SFS volume, how the requests that meet the damage fail
// with EIO while the service goes on.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>  // rename

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel-fs-fuse/src/mount.hpp"
#include "ostrel-fs-sfs/src/lib/volume_impl.hpp"
#include "ostrel-fs-sfs/src/format/records.hpp"
#include "ostrel-fs/src/util/fatal.hpp"
#include "support/fuse_mount.hpp"
#include "support/mem_device.hpp"
#include "support/sfs_fixture.hpp"
#include "support/sfs_peer.hpp"
#include "support/stub_inode.hpp"

// Last: it defines BLOCK_SIZE as a macro.
#include <sys/mount.h>

namespace tamblet_test {
namespace {

using ostrel_fs::vfs::FsError;
using ostrel_fs::vfs::FsResult;
using ostrel_fs_fuse::ServeStatus;

// An empty root directory whose lookup of "boom" breaks an invariant.
class BrittleRoot final : public StubINode {
 public:
  R<Metadata> metadata() override {
    Metadata m;
    m.inode_id = 1;
    m.file_type = FileType::Dir;
    m.link_count = 2;
    m.mode = 0777;
    m.block_size = 4096;
    return m;
  }
  R<std::shared_ptr<INode>> find(std::string_view name) override {
    if (name == "boom") ostrel_fs::util::fatal("assertion failed: boom");
    return std::unexpected(FsError::EntryNotFound);
  }
  R<std::pair<Metadata, std::string>> get_entry_with_metadata(uint64_t index) override {
    if (index > 1) return std::unexpected(FsError::EntryNotFound);
    return std::pair(*metadata(), std::string(index == 0 ? "." : ".."));
  }
};

class StandInVolume final : public ostrel_fs::vfs::FileSystem {
 public:
  explicit StandInVolume(FsResult<void> sync_result) : sync_result_(sync_result) {}
  FsResult<void> sync() override { return sync_result_; }
  std::shared_ptr<ostrel_fs::vfs::INode> root_inode() override { return root_; }
  ostrel_fs::vfs::FsInfo info() override { return {.block_size = 4096, .max_name_length = 255}; }

 private:
  FsResult<void> sync_result_;
  std::shared_ptr<BrittleRoot> root_ = std::make_shared<BrittleRoot>();
};

// Serves a volume inside the test process on a scratch mount point.
class ServedVolumeTest : public testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_FUSE();
    mountpoint_ = scratch_ / "mnt";
    std::filesystem::create_directories(mountpoint_);
  }
  // Serves `volume` on another thread until it ends; waits for the mount.
  void start(std::shared_ptr<ostrel_fs::vfs::FileSystem> volume, bool single_threaded) {
    ostrel_fs_fuse::MountOptions options;
    options.mountpoint = mountpoint_;
    options.source_name = "stand-in";
    options.foreground = true;
    options.single_threaded = single_threaded;
    served_ = std::async(std::launch::async, [volume, options] { return ostrel_fs_fuse::serve(volume, options); });
    for (int i = 0; i < 2000 && !is_mount_point(mountpoint_); ++i) ::usleep(5000);
    ASSERT_TRUE(is_mount_point(mountpoint_));
  }
  // A test that stopped early leaves nothing mounted.
  void TearDown() override {
    if (served_.valid() && is_mount_point(mountpoint_)) ::umount2(mountpoint_.c_str(), MNT_DETACH);
  }
  // The outcome of the service, taking the mount down if it did not end.
  ostrel_fs_fuse::ServeOutcome outcome() {
    if (served_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ::umount2(mountpoint_.c_str(), MNT_DETACH);
      ADD_FAILURE() << "the service did not end";
    }
    return served_.get();
  }

  ScratchDir scratch_;
  std::string mountpoint_;
  std::future<ostrel_fs_fuse::ServeOutcome> served_;
};

// Parameter: whether one thread serves all requests.
class FuseAdapterTest : public ServedVolumeTest, public testing::WithParamInterface<bool> {};

TEST_P(FuseAdapterTest, AFatalErrorWhileServingTakesTheMountDown) {
  start(std::make_shared<StandInVolume>(FsResult<void>{}), GetParam());
  struct stat st{};
  EXPECT_EQ(::stat((mountpoint_ + "/other").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(::stat((mountpoint_ + "/boom").c_str(), &st), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(outcome().status, ServeStatus::Fatal);
  EXPECT_FALSE(is_mount_point(mountpoint_));
}

TEST_P(FuseAdapterTest, AFailedFinalSyncIsReported) {
  start(std::make_shared<StandInVolume>(std::unexpected(FsError::DeviceError)), GetParam());
  EXPECT_EQ(::umount(mountpoint_.c_str()), 0);
  const auto ended = outcome();
  EXPECT_EQ(ended.status, ServeStatus::SyncFailed);
  EXPECT_EQ(ended.message, "sync failed: DeviceError");
}

INSTANTIATE_TEST_SUITE_P(Threads, FuseAdapterTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "SingleThreaded" : "MultiThreaded"; });

// A volume of directories only, each holding 2 + its subdirectories links.
// One metadata read can be held back: once `hold` names a directory, the next
// read of its metadata takes the link count, reports that it did, and answers
// only after `let_go`, so that a change made meanwhile arrives first.
class DirTree final : public ostrel_fs::vfs::FileSystem {
 public:
  class Dir final : public StubINode {
   public:
    Dir(DirTree& tree, uint64_t id) : tree_(tree), id_(id) {}
    R<Metadata> metadata() override {
      std::unique_lock lock(tree_.mutex_);
      Metadata m;
      m.inode_id = id_;
      m.file_type = FileType::Dir;
      m.link_count = 2 + children_.size();
      m.mode = 0777;
      m.block_size = 4096;
      if (tree_.held_ == id_) {
        tree_.held_ = 0;
        tree_.reading_ = true;
        tree_.changed_.notify_all();
        tree_.changed_.wait(lock, [&] { return !tree_.reading_; });
      }
      return m;
    }
    R<void> set_metadata(const Metadata&) override { return {}; }
    R<std::shared_ptr<INode>> find(std::string_view name) override {
      std::lock_guard lock(tree_.mutex_);
      const auto found = children_.find(std::string(name));
      if (found == children_.end()) return std::unexpected(FsError::EntryNotFound);
      return std::shared_ptr<INode>(found->second);
    }
    R<std::shared_ptr<INode>> create2(std::string_view name, FileType type, uint32_t,
                                      uint64_t) override {
      if (type != FileType::Dir) return no();
      return std::shared_ptr<INode>(add(std::string(name)));
    }
    R<void> unlink(std::string_view name) override {
      std::lock_guard lock(tree_.mutex_);
      return children_.erase(std::string(name)) ? R<void>{} : std::unexpected(FsError::EntryNotFound);
    }
    R<void> move_(std::string_view name, const std::shared_ptr<INode>& to,
                  std::string_view new_name) override {
      std::lock_guard lock(tree_.mutex_);
      auto moved = children_.extract(std::string(name));
      if (!moved) return std::unexpected(FsError::EntryNotFound);
      moved.key() = std::string(new_name);
      static_cast<Dir&>(*to).children_.insert(std::move(moved));
      return {};
    }
    std::shared_ptr<Dir> add(const std::string& name) {
      std::lock_guard lock(tree_.mutex_);
      return children_[name] = std::make_shared<Dir>(tree_, ++tree_.last_id_);
    }
    uint64_t id() const noexcept { return id_; }

   private:
    DirTree& tree_;
    const uint64_t id_;
    std::map<std::string, std::shared_ptr<Dir>> children_;
  };

  std::shared_ptr<Dir> root() { return root_; }
  // Holds back the next metadata read of `dir`.
  void hold(const Dir& dir) {
    std::lock_guard lock(mutex_);
    held_ = dir.id();
  }
  // Waits until the held read has taken its values; false after 30 s.
  bool wait_until_read() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return reading_; });
  }
  // Lets the held read answer.
  void let_go() {
    std::lock_guard lock(mutex_);
    held_ = 0;
    reading_ = false;
    changed_.notify_all();
  }

  FsResult<void> sync() override { return {}; }
  std::shared_ptr<ostrel_fs::vfs::INode> root_inode() override { return root_; }
  ostrel_fs::vfs::FsInfo info() override { return {.block_size = 4096, .max_name_length = 255}; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t last_id_ = 1;
  uint64_t held_ = 0;
  bool reading_ = false;
  std::shared_ptr<Dir> root_ = std::make_shared<Dir>(*this, 1);
};

struct DirChange {
  const char* name;
  // Run in the mount; returns what the call returned.
  std::function<int(const std::string& mnt)> change;
};

void PrintTo(const DirChange& change, std::ostream* out) { *out << change.name; }

class HeldAttributesTest : public ServedVolumeTest,
                           public testing::WithParamInterface<DirChange> {};

// The kernel asks for "d"'s attributes and the answer is read, but held back
// while another request changes the number of subdirectories of "d". The
// late answer must not be kept: the next stat shows the link count as it is.
TEST_P(HeldAttributesTest, AnAnswerReadBeforeADirectoryChangedIsNotKept) {
  auto tree = std::make_shared<DirTree>();
  const auto d = tree->root()->add("d");
  d->add("s");
  tree->root()->add("u");
  start(tree, /*single_threaded=*/false);
  const std::string dir = mountpoint_ + "/d";
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Drops what the kernel holds of "d"'s attributes, so that the next stat
  // asks for them.
  ASSERT_EQ(::mkdir((dir + "/pre").c_str(), 0755), 0) << std::strerror(errno);
  tree->hold(*d);
  auto asked = std::async(std::launch::async, [&] {
    struct stat early{};
    return ::stat(dir.c_str(), &early);
  });
  const bool read = tree->wait_until_read();
  const int changed = read ? GetParam().change(mountpoint_) : -1;
  const int change_errno = errno;
  tree->let_go();
  ASSERT_TRUE(read) << "the held read never happened";
  ASSERT_EQ(changed, 0) << std::strerror(change_errno);
  EXPECT_EQ(asked.get(), 0);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, d->metadata()->link_count);
  EXPECT_EQ(::umount(mountpoint_.c_str()), 0);
  EXPECT_EQ(outcome().status, ServeStatus::Done);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, HeldAttributesTest,
    testing::Values(
        DirChange{"MakeASubdirectory", [](const std::string& mnt) { return ::mkdir((mnt + "/d/x").c_str(), 0755); }},
        DirChange{"RemoveASubdirectory", [](const std::string& mnt) { return ::rmdir((mnt + "/d/s").c_str()); }},
        DirChange{"MoveASubdirectoryOut",
                  [](const std::string& mnt) { return ::rename((mnt + "/d/s").c_str(), (mnt + "/t").c_str()); }},
        DirChange{"MoveADirectoryIn",
                  [](const std::string& mnt) { return ::rename((mnt + "/u").c_str(), (mnt + "/d/u").c_str()); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ damaged SFS volumes

using ostrel_fs_sfs::INodeImpl;
using ostrel_fs_sfs::SfsTestPeer;
// The volume's block size (BLOCK_SIZE is a macro of <sys/mount.h> here).
constexpr uint64_t BLOCK = 4096;

// Content block `k` of `path` read with pread: the bytes read, or -errno.
long read_block(const std::string& path, uint64_t k) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -errno;
  std::vector<char> buf(BLOCK);
  const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(k * BLOCK));
  const long outcome = n < 0 ? -errno : n;
  ::close(fd);
  return outcome;
}

long truncate_to_blocks(const std::string& path, uint64_t blocks) {
  return ::truncate(path.c_str(), static_cast<off_t>(blocks * BLOCK)) == 0 ? 0 : -errno;
}

long remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : -errno; }

// One damage of the file "f" of a served volume, and what programs do that
// meets it, with the outcome each gets (-EIO where the damage is met).
struct ServedDamage {
  const char* name;
  uint64_t blocks;
  std::function<void(tamblet_test::MemDevice&, INodeImpl& f)> damage;
  struct Request {
    std::function<long(const std::string& f)> run;
    long outcome;
  };
  std::vector<Request> requests;
};

void PrintTo(const ServedDamage& c, std::ostream* out) { *out << c.name; }

uint64_t double_indirect_of(INodeImpl& f) { return tamblet_test::record_of(f).db_indirect; }

class DamagedVolumeServingTest : public ServedVolumeTest,
                                 public testing::WithParamInterface<ServedDamage> {};

// The request that meets the damage fails with EIO; the service goes on: the
// other file reads back, a new file can be written, and an unmount ends the
// service as it ends for a sound volume. Before, the damage stopped the
// program (the whole mount) with the library's fatal error.
TEST_P(DamagedVolumeServingTest, TheRequestMeetingTheDamageFailsAndTheServiceGoesOn) {
  const ServedDamage& c = GetParam();
  auto vol = tamblet_test::create_volume(tamblet_test::TOOL_CAPACITY);
  {
    auto root = vol.fs->root_inode();
    const std::vector<uint8_t> content(c.blocks * BLOCK, 0x66);
    auto f = root->create("f", ostrel_fs::vfs::FileType::File, 0777).value();
    ASSERT_EQ(f->write_at(0, content).value(), content.size());
    auto g = root->create("g", ostrel_fs::vfs::FileType::File, 0777).value();
    ASSERT_EQ(g->write_at(0, std::vector<uint8_t>(100, 0x67)).value(), 100U);
    ASSERT_TRUE(vol.fs->sync());
    c.damage(*vol.device, *f->as_any_ref().downcast<INodeImpl>());
  }
  start(vol.fs, false);
  const std::string f = mountpoint_ + "/f";
  for (size_t i = 0; i < c.requests.size(); ++i) {
    EXPECT_EQ(c.requests[i].run(f), c.requests[i].outcome) << "request " << i;
  }
  EXPECT_EQ(read_block(mountpoint_ + "/g", 0), 100);
  const std::string h = mountpoint_ + "/h";
  write_host_text(h, "written after the damage");
  EXPECT_EQ(read_host_text(h), "written after the damage");
  EXPECT_EQ(::umount(mountpoint_.c_str()), 0);
  EXPECT_EQ(outcome().status, ServeStatus::Done);
  EXPECT_FALSE(ostrel_fs::util::fatal_pending());
}

// Reads of blocks `first` to `last` find nothing, as past the end of an
// image file shorter than its volume (blocks written later, which the file
// would grow to hold, are not among them).
void beyond_the_image(tamblet_test::MemDevice& device, uint64_t first, uint64_t last) {
  device.shorten_when(
      [first, last](const tamblet_test::DevCall& call) {
        return call.op == tamblet_test::DevOp::Read &&
               call.offset + call.length > first * BLOCK &&
               call.offset < (last + 1) * BLOCK;
      },
      0);
}

void poke_zero(tamblet_test::MemDevice& device, uint64_t block, uint64_t entry) {
  device.poke(block * BLOCK + entry * 4, std::vector<uint8_t>(4, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedVolumeServingTest,
    testing::Values(
        ServedDamage{"ContentBeyondTheImageEnd", 3,
                     [](tamblet_test::MemDevice& device, INodeImpl& f) {
                       beyond_the_image(device, SfsTestPeer::get_disk_block_id(f, 1).value(),
                                        SfsTestPeer::get_disk_block_id(f, 2).value());
                     },
                     {{[](const std::string& f) { return read_block(f, 0); }, 4096},
                      {[](const std::string& f) { return read_block(f, 2); }, -EIO}}},
        ServedDamage{"ZeroInADoubleIndirectSlot", 1037,
                     [](tamblet_test::MemDevice& device, INodeImpl& f) {
                       poke_zero(device, double_indirect_of(f), 0);
                     },
                     {{[](const std::string& f) { return read_block(f, 1035); }, 4096},
                      {[](const std::string& f) { return read_block(f, 1036); }, -EIO},
                      {[](const std::string& f) { return truncate_to_blocks(f, 1036); }, -EIO},
                      {[](const std::string& f) { return truncate_to_blocks(f, 1038); }, -EIO},
                      {[](const std::string& f) { return remove_file(f); }, 0}}},
        ServedDamage{"ZeroInASecondLevelSlot", 1037,
                     [](tamblet_test::MemDevice& device, INodeImpl& f) {
                       poke_zero(device, tamblet_test::stored_entry(device, double_indirect_of(f), 0), 0);
                     },
                     {{[](const std::string& f) { return read_block(f, 1036); }, -EIO},
                      {[](const std::string& f) { return truncate_to_blocks(f, 1030); }, -EIO},
                      {[](const std::string& f) { return remove_file(f); }, 0}}}),
    [](const testing::TestParamInfo<ServedDamage>& info) { return info.param.name; });

}  // namespace
}  // namespace tamblet_test
