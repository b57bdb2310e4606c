#pragma once
// What a repair must do for any input, shared by the random-damage test and
// the fuzz harness (so it needs only the library): either the image is
// unusable, or it is clean and left alone, or the repair's changes leave an
// image the checker finds as the plan said, clean unless the damage is of a
// kind that is not mended (then nothing is changed), that a second repair
// leaves alone, and that the undo file turns back into the input exactly.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamblet_images {

enum class RepairOutcome { Unusable, Clean, LeftAsFound, Repaired };

struct RepairVerdict {
  RepairOutcome outcome = RepairOutcome::Unusable;
  // What broke the property, with the faults before and after; empty when
  // it held.
  std::optional<std::string> failure;
};

RepairVerdict check_repair_property(const std::vector<uint8_t>& image);

}  // namespace tamblet_images
