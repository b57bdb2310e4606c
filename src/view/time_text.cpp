/*
 * Turns an inode's stored seconds and nanoseconds into text and JSON. time_text puts the raw
 * numbers before what iso_time makes of them, while add_json_times copies the stored fields
 * without formatting them.
 */
#include "src/view/time_text.hpp"

#include <time.h>

#include <fmt/format.h>

namespace tamblet {

namespace {

bool fraction_shown(int32_t nanoseconds) { return nanoseconds > 0 && nanoseconds < 1000000000; }

}  // namespace

std::string iso_time(int64_t seconds, int32_t nanoseconds) {
  const auto t = static_cast<time_t>(seconds);
  struct tm utc{};
  // gmtime_r returns null when the year does not fit tm_year, and the fallback then drops the
  // nanoseconds.
  if (::gmtime_r(&t, &utc) == nullptr) return fmt::format("@{}", seconds);
  const std::string fraction = fraction_shown(nanoseconds) ? fmt::format(".{:09}", nanoseconds) : "";
  // Widening tm_year before adding 1900 keeps the sum from overflowing int near its upper end.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", int64_t{utc.tm_year} + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

std::string time_text(int64_t seconds, int32_t nanoseconds) {
  if (nanoseconds == 0) return fmt::format("{} {}", seconds, iso_time(seconds, 0));
  // Stored values such as -1 or 1000000000 are printed raw, beside an ISO time without a fraction.
  if (!fraction_shown(nanoseconds)) {
    return fmt::format("{} (nanoseconds {}) {}", seconds, nanoseconds, iso_time(seconds, 0));
  }
  return fmt::format("{}.{:09} {}", seconds, nanoseconds, iso_time(seconds, nanoseconds));
}

void add_json_times(nlohmann::ordered_json& object, const ostrel_fs_sfs::structs::DiskInode& disk) {
  object["atime"] = disk.atime_seconds;
  object["atime_nanoseconds"] = disk.atime_nanoseconds;
  object["mtime"] = disk.mtime_seconds;
  object["mtime_nanoseconds"] = disk.mtime_nanoseconds;
  object["ctime"] = disk.ctime_seconds;
  object["ctime_nanoseconds"] = disk.ctime_nanoseconds;
}

}  // namespace tamblet
