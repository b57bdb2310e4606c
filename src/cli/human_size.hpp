#pragma once
// Byte counts for people, as `ls -h` and `df -h` show them.

#include <cstdint>
#include <string>

namespace tamblet {

// "520", "4.0K", "12K", "1.5M", "512M": below 1024 the count itself;
// otherwise in the largest unit of 1024 that keeps the number at least 1,
// rounded up, with one decimal below 10.
std::string human_size(uint64_t bytes);

}  // namespace tamblet
