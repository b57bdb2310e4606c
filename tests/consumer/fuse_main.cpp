// Links the installed FUSE adapter: without arguments it only says that
// `serve` is there; with an image and a mount point it would serve the image.

#include <cstdio>

#include "ostrel-fs-fuse/src/mount.hpp"

int main() {
  const auto serve = &ostrel_fs_fuse::serve;
  std::printf("fuse adapter: %s\n", serve != nullptr ? "linked" : "missing");
  return 0;
}
