#pragma once
// Running `tamblet mount` as a user would, against the real kernel: a scratch
// folder, a served mount that is always taken down again; images made by the
// tool and their consistency check come with support/tool_image.hpp.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/host_files.hpp"
#include "support/tool_image.hpp"

namespace tamblet_test {

// Why FUSE mounts cannot be tested here (no /dev/fuse, no fusermount3, not
// root), or empty when they can.
std::string fuse_unavailable_reason();

#define SKIP_WITHOUT_FUSE()                                                      \
  do {                                                                           \
    if (const auto why = ::tamblet_test::fuse_unavailable_reason(); !why.empty()) \
      GTEST_SKIP() << "FUSE tests skipped: " << why;                             \
  } while (0)

// A fresh temporary folder (a TempDir) named by a string, removed with
// everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() : dir_("tamblet-mount"), path_(dir_.path().string()) {}
  const std::string& path() const noexcept { return path_; }
  // path() + "/" + name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  TempDir dir_;
  std::string path_;
};

// A test of the mount on a fresh image made by the tool from an empty folder,
// in a scratch folder with an empty folder `mnt` to mount it on. Skips where
// FUSE cannot be tested.
class ToolImageMountTest : public testing::Test {
 protected:
  void SetUp() override;
  // The consistency check finds nothing wrong with the image.
  void expect_consistent() const;

  ScratchDir scratch_;
  std::string image_;
  std::string mountpoint_;
};

// Whether `path` is a mount point now.
bool is_mount_point(const std::string& path);

// A `tamblet mount -f [extra] IMAGE MOUNTPOINT` process. The constructor
// returns once the mount is up or the process has ended; the destructor takes
// the mount down whatever happened (unmount, then SIGKILL and a lazy unmount
// if the server does not end), so no test leaves a mount behind.
class ServedMount {
 public:
  ServedMount(const std::string& image, const std::string& mountpoint,
              const std::vector<std::string>& extra = {});
  ~ServedMount();
  ServedMount(const ServedMount&) = delete;
  ServedMount& operator=(const ServedMount&) = delete;

  bool up() const { return is_mount_point(mountpoint_); }
  const std::string& path() const noexcept { return mountpoint_; }
  pid_t pid() const noexcept { return pid_; }

  // Unmounts with `fusermount3 -u` and waits for the server; its exit status.
  int unmount();
  // Sends `signal` to the server and waits for it; its exit status.
  int stop_with(int signal);
  // Waits for the server to end; its exit status (128 + signal if killed),
  // or -1 if it is still running after `limit`.
  int wait(std::chrono::seconds limit = std::chrono::seconds(60));
  // What the server printed on standard error so far.
  std::string error_text() const;

 private:
  std::string mountpoint_;
  std::string error_file_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs a program and returns its exit status, discarding its output.
int run_quietly(const std::string& program, const std::vector<std::string>& args);

}  // namespace tamblet_test
