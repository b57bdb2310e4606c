// Measures the library on a real image file: one large file written in one
// call, many small files in the root, and a listing. Prints times and the
// peak resident memory. Usage: pack_bench [image-path] [large-MiB] [small-count]

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ostrel-fs-sfs/src/volume.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"

namespace {
using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}
// Linux gives `ru_maxrss` in KiB. It is the high-water mark of the whole process, so it includes
// the benchmark's own buffers and does not fall when memory is freed.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}
}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "/tmp/tamblet_pack_bench.img";
  const uint64_t large_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
  const int small_count = argc > 3 ? std::atoi(argv[3]) : 2000;
  ::close(::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644));
  {
    // Needs the file to exist already; the line above has created it, or emptied one left at that
    // path.
    auto device = ostrel_fs::dev::HostFileDevice::open_existing(path).value();
    auto volume = ostrel_fs_sfs::SimpleFileSystem::create(device, 536870912).value();
    auto root = volume->root_inode();
    // Filled before the clock starts, so only the library's work is timed. The default of 256 MiB
    // is 268435456 bytes, all held in memory. The volume is 512 MiB whatever size is asked for.
    std::vector<uint8_t> large(large_mib << 20, 0x5A);
    auto start = Clock::now();
    auto file = root->create("large", ostrel_fs::vfs::FileType::File, 0777).value();
    (void)file->write_at(0, large).value();
    // Drops the handle before the time is read, so work done on its release is counted. The small
    // files' handles likewise end inside their timed loop.
    file.reset();
    std::printf("large file %llu MiB: %.1f ms\n", static_cast<unsigned long long>(large_mib),
                ms_since(start));
    std::vector<uint8_t> small(1000, 0x33);
    start = Clock::now();
    for (int i = 0; i < small_count; ++i) {
      auto f = root->create("small" + std::to_string(i), ostrel_fs::vfs::FileType::File, 0777);
      (*f)->write_at(0, small).ignore_error("the benchmark times the writes only");
    }
    std::printf("%d small files: %.1f ms\n", small_count, ms_since(start));
    start = Clock::now();
    const auto names = root->list().value();
    std::printf("list of %zu names: %.1f ms\n", names.size(), ms_since(start));
    start = Clock::now();
    // The file handles are gone by now, so these resets drop the last ones held here, and the
    // write-back happens between the two clock readings instead of at the closing brace.
    root.reset();
    volume.reset();
    std::printf("final write-back: %.1f ms\n", ms_since(start));
  }
  std::printf("peak RSS: %ld KiB\n", peak_rss_kib());
  ::unlink(path.c_str());
  return 0;
}
