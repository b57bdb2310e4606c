// libFuzzer harness for the repair: each input is laid over a base image as
// for sfs_fuzz (base_images.hpp), and the image is held to the repair
// property of tests/support/repair_property.hpp: it is unusable, or clean and
// left alone, or left as found when its damage is of a kind not mended, or
// repaired into an image that passes the check, that a second repair leaves
// alone, and that the undo file turns back into the input byte for byte.
// A broken property prints what broke it and aborts, so libFuzzer keeps the
// input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz/base_images.hpp"
#include "fuzz/fuzz_device.hpp"
#include "support/repair_property.hpp"

namespace {

// The bytes the input makes: the base image with the input laid over it.
std::vector<uint8_t> image_of(std::span<const uint8_t> input) {
  const auto& bases = tamblet_fuzz::base_images();
  const auto& base = bases[input[0] % bases.size()];
  tamblet_fuzz::FuzzDevice device(&base);
  tamblet_fuzz::lay_over(device, input);
  std::vector<uint8_t> bytes(device.length());
  uint64_t got = 0;
  while (got < bytes.size()) {
    const auto n = device.read_at(got, std::span(bytes).subspan(got));
    if (!n || *n == 0) break;
    got += *n;
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto verdict = tamblet_images::check_repair_property(image_of(std::span(data, size)));
  if (verdict.failure) {
    std::fprintf(stderr, "repair property broken: %s\n", verdict.failure->c_str());
    std::abort();
  }
  return 0;
}
