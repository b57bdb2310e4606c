// Formats a 64-block SFS image in the file named by argv[1] (created empty),
// adds one file, closes the volume, opens it again and prints the root's names.

#include <cstdio>
#include <fstream>
#include <string>

#include "ostrel-fs-sfs/src/volume.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"

using ostrel_fs::dev::HostFileDevice;
using ostrel_fs_sfs::SimpleFileSystem;

namespace {

// Returns the exit status, so main can report and leave in one statement.
int fail(const char* what) {
  std::fprintf(stderr, "consumer: %s\n", what);
  return 1;
}

// Device and volume are locals, released on return, so main's later open starts from the image
// file rather than from this volume object. Any failed step ends in false.
bool format_with_one_file(const std::string& path) {
  auto device = HostFileDevice::open_existing(path);
  if (!device) return false;
  // The size is in bytes: 64 * 4096 = 262144.
  auto volume = SimpleFileSystem::create(*device, 64 * 4096);
  if (!volume) return false;
  auto file = (*volume)->root_inode()->create("hello.txt", ostrel_fs::vfs::FileType::File, 0644);
  if (!file) return false;
  const std::string text = "hello\n";
  const auto written = (*file)->write_at(
      0, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // The sync runs only after a successful write, and its own result then decides the answer.
  return written && (*volume)->sync();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: consumer IMAGE");
  // Creates the file, or empties one already there, because open_existing is then called on that
  // path.
  std::ofstream(argv[1], std::ios::binary | std::ios::trunc).close();
  if (!format_with_one_file(argv[1])) return fail("cannot format the image");
  auto device = HostFileDevice::open_existing(argv[1]);
  if (!device) return fail("cannot open the image");
  auto volume = SimpleFileSystem::open(*device);
  if (!volume) return fail("cannot mount the image");
  const auto names = (*volume)->root_inode()->list();
  if (!names) return fail("cannot list the root");
  for (const auto& name : *names) std::printf("%s\n", name.c_str());
  return 0;
}
