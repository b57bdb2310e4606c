#pragma once
// Tar archives for the tests that pack them: members written one by one in
// any order, in a chosen format (ustar, pax, GNU) and compression, through
// libarchive's writer, so that a test controls exactly what the archive says.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tamblet_test {

enum class TarFormat { Ustar, Pax, Gnu };
enum class TarFilter { None, Gzip, Xz, Zstd };

enum class MemberKind { File, Dir, SymLink, HardLink, CharDevice, Fifo };

struct TarMember {
  std::string name;
  MemberKind kind = MemberKind::File;
  // File: the content; SymLink and HardLink: the target.
  std::string data;
  int64_t mtime = 0;
};

// Writes `members` in their order to `path`; a test failure when libarchive
// refuses any.
void write_tar(const std::filesystem::path& path, const std::vector<TarMember>& members,
               TarFormat format = TarFormat::Pax, TarFilter filter = TarFilter::None);

}  // namespace tamblet_test
