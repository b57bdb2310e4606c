// Allocates every block of a freshly formatted 512 MiB volume one by one, then
// frees and reallocates them, and reports the time taken.

#include <chrono>
#include <cstdio>

#include "bench/null_device.hpp"
#include "ostrel-fs-sfs/src/lib/volume_impl.hpp"
#include "support/sfs_peer.hpp"

int main() {
  using Clock = std::chrono::steady_clock;
  auto device = std::make_shared<tamblet_bench::NullDevice>();
  auto volume = ostrel_fs_sfs::SimpleFileSystem::create(device, 536870912).value();
  const auto start = Clock::now();
  // Counts successful calls only: the loop below stops at the first allocation that yields
  // nothing, so the volume is full when `filled` is taken.
  uint64_t taken = 0;
  while (ostrel_fs_sfs::SfsTestPeer::alloc_block(*volume)) ++taken;
  const auto filled = Clock::now();
  // Frees the numbers 7 to 6 + `taken`, so it relies on the first fill having handed out one
  // unbroken range from block 7; had `taken` been 3, it would free 7, 8 and 9.
  for (uint64_t b = 7; b < 7 + taken; ++b) ostrel_fs_sfs::SfsTestPeer::free_block(*volume, b);
  const auto freed = Clock::now();
  uint64_t again = 0;
  while (ostrel_fs_sfs::SfsTestPeer::alloc_block(*volume)) ++again;
  const auto end = Clock::now();
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("allocated %llu blocks in %.1f ms, freed them in %.1f ms, reallocated %llu in %.1f ms\n",
              static_cast<unsigned long long>(taken), ms(filled - start), ms(freed - filled),
              static_cast<unsigned long long>(again), ms(end - freed));
  return 0;
}
