// Written against the header older releases installed (ostrel-fs-sfs/src/lib.hpp)
// and the names it brought: opens the image named by argv[1] and prints its
// block count and the block size.

#include <cstdio>

#include "ostrel-fs-sfs/src/lib.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  auto device = ostrel_fs::dev::HostFileDevice::open_existing(argv[1]);
  if (!device) return 1;
  ostrel_fs_sfs::FsResult<std::shared_ptr<ostrel_fs_sfs::SimpleFileSystem>> volume =
      ostrel_fs_sfs::SimpleFileSystem::open(*device);
  if (!volume) return 1;
  std::printf("%llu blocks of %llu bytes\n",
              static_cast<unsigned long long>((*volume)->info().total_blocks),
              static_cast<unsigned long long>(ostrel_fs_sfs::structs::BLOCK_SIZE));
  return 0;
}
