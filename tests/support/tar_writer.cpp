/*
 * Packs a list of members into one tar file with a libarchive writer. Format and filter are set
 * before the file is opened, since they decide how its bytes are produced; then each member gets a
 * header and, if it is a file with content, its data. A refused member is recorded as a test
 * failure and the loop goes on, while a failed open ends the function at once.
 */
#include "support/tar_writer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace tamblet_test {

namespace {

void set_format(archive* out, TarFormat format) {
  switch (format) {
    case TarFormat::Ustar: archive_write_set_format_ustar(out); break;
    // The restricted variant adds pax extended headers just where a plain ustar header cannot hold
    // a value, so a simple archive may contain none.
    case TarFormat::Pax: archive_write_set_format_pax_restricted(out); break;
    case TarFormat::Gnu: archive_write_set_format_gnutar(out); break;
  }
}

void set_filter(archive* out, TarFilter filter) {
  switch (filter) {
    case TarFilter::None: break;
    case TarFilter::Gzip: archive_write_add_filter_gzip(out); break;
    case TarFilter::Xz: archive_write_add_filter_xz(out); break;
    case TarFilter::Zstd: archive_write_add_filter_zstd(out); break;
  }
}

mode_t type_of(MemberKind kind) {
  switch (kind) {
    case MemberKind::Dir: return AE_IFDIR;
    case MemberKind::SymLink: return AE_IFLNK;
    case MemberKind::CharDevice: return AE_IFCHR;
    case MemberKind::Fifo: return AE_IFIFO;
    // File and HardLink both end here; what makes a hard link is the link target set on the entry
    // in `write_tar`.
    default: return AE_IFREG;
  }
}

}  // namespace

void write_tar(const std::filesystem::path& path, const std::vector<TarMember>& members,
               TarFormat format, TarFilter filter) {
  archive* out = archive_write_new();
  set_format(out, format);
  set_filter(out, filter);
  ASSERT_EQ(archive_write_open_filename(out, path.c_str()), ARCHIVE_OK) << archive_error_string(out);
  for (const TarMember& member : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, member.name.c_str());
    archive_entry_set_mtime(entry, member.mtime, 0);
    archive_entry_set_perm(entry, member.kind == MemberKind::Dir ? 0755 : 0644);
    archive_entry_set_filetype(entry, type_of(member.kind));
    // The size must be known before the header is written, because libarchive takes no more data
    // than the header announced.
    if (member.kind == MemberKind::File) archive_entry_set_size(entry, static_cast<la_int64_t>(member.data.size()));
    if (member.kind == MemberKind::SymLink) archive_entry_set_symlink(entry, member.data.c_str());
    if (member.kind == MemberKind::HardLink) archive_entry_set_hardlink(entry, member.data.c_str());
    if (member.kind == MemberKind::CharDevice) archive_entry_set_rdev(entry, makedev(4, 1));
    // libarchive's codes fall below zero as they get worse, so this accepts ARCHIVE_OK and
    // ARCHIVE_WARN and fails on ARCHIVE_FAILED and ARCHIVE_FATAL.
    EXPECT_GE(archive_write_header(out, entry), ARCHIVE_WARN) << member.name << ": " << archive_error_string(out);
    if (member.kind == MemberKind::File && !member.data.empty()) {
      EXPECT_EQ(archive_write_data(out, member.data.data(), member.data.size()),
                static_cast<la_ssize_t>(member.data.size()));
    }
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes the filter, so a write error may first
  // appear here.
  EXPECT_EQ(archive_write_close(out), ARCHIVE_OK) << archive_error_string(out);
  archive_write_free(out);
}

}  // namespace tamblet_test
