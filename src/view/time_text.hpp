#pragma once
// The stored times of an inode as the inspecting verbs show them: seconds
// since 1970 (with nanoseconds when there are any) and the same instant in
// ISO 8601, UTC ("2023-11-14T22:13:20Z").

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "ostrel-fs-sfs/src/structs.hpp"

namespace tamblet {

// "2023-11-14T22:13:20Z", with ".NNNNNNNNN" before the Z for nanoseconds
// other than 0; "@SECONDS" for an instant the host calendar cannot show.
std::string iso_time(int64_t seconds, int32_t nanoseconds);

// "1700000000 2023-11-14T22:13:20Z" (or "1700000000.5 ...").
std::string time_text(int64_t seconds, int32_t nanoseconds);

// Adds atime, mtime and ctime (seconds) and their nanoseconds
// (atime_nanoseconds, ...) of `disk` to a JSON object.
void add_json_times(nlohmann::ordered_json& object, const ostrel_fs_sfs::structs::DiskInode& disk);

}  // namespace tamblet
