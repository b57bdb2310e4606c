/*
 * Maps a fault code to its name with a switch expanded from the catalogue, one case per catalogue
 * line.
 */
#include "ostrel-fs-sfs/src/format/fault.hpp"

namespace ostrel_fs_sfs::format {

std::string_view fault_name(FaultCode code) noexcept {
  switch (code) {
#define OSTREL_SFS_FAULT_NAME(code, name) \
  case FaultCode::code:                   \
    return name;
    OSTREL_SFS_FAULT_CODES(OSTREL_SFS_FAULT_NAME)
#undef OSTREL_SFS_FAULT_NAME
  }
  // Reached only by a value that is no enumerator, such as one cast from an integer.
  return "unknown";
}

}  // namespace ostrel_fs_sfs::format
