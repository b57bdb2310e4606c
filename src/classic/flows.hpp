#pragma once
// What `tamblet` does with an image: `create` formats it as a new volume and
// packs every entry of a host folder into its root directory; `read` lists the
// names in the root directory of an existing image.
//
// Both print their progress lines on standard output and return on success.
// Every failure is a fatal error: the message goes to standard error and
// `FatalError` unwinds the flow, which releases the inode, the root and the
// volume in their normal order so that what was completed reaches the image.

#include <cstdint>
#include <string>
#include <string_view>

namespace tamblet {

// Size of every volume `create` formats: 512 MiB.
inline constexpr uint64_t IMAGE_CAPACITY = 536870912;
// Permission bits of every packed file (0777).
inline constexpr uint32_t PACKED_FILE_MODE = 511;

// The option values (borrowed from the command line) and the image path
// formed from them.
struct FlowArgs {
  std::string_view source;
  std::string_view target;
  std::string_view name;
  // target + "/" + name, as plain text.
  std::string image_path;
};

// The image file must exist; it is neither created nor truncated.
void run_create(const FlowArgs& args);
// `source` is not used.
void run_read(const FlowArgs& args);

}  // namespace tamblet
