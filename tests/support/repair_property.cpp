/*
 * Runs one image through planning, writing, checking, planning again and undoing, and stops at the
 * first step that breaks the property. The plan's own reports choose the branch: unusable, clean,
 * left as found or repaired. The outcome names that branch even when `failure` is set, so callers
 * must look at `failure` to learn whether the property held. All work happens on in-memory copies,
 * and the input stays as it is.
 */
#include "support/repair_property.hpp"

#include <algorithm>
#include <memory>

#include "ostrel-fs-sfs/src/check.hpp"
#include "ostrel-fs-sfs/src/repair/repair.hpp"
#include "ostrel-fs-sfs/src/repair/undo_file.hpp"
#include "support/mem_device.hpp"

namespace tamblet_images {

namespace {

using ostrel_fs_sfs::format::FaultCode;
constexpr uint64_t BLOCK = 4096;

// Damage of the kinds the repair leaves as it is (see repair.hpp).
bool not_mended(FaultCode code) {
  return code == FaultCode::FreeMapSize || code == FaultCode::TooFewBlocks ||
         code == FaultCode::RootNotDirectory || code == FaultCode::FreeMapUnreadable;
}

std::string listing(const char* title, const ostrel_fs_sfs::check::CheckReport& report) {
  std::string out = std::string(title) + ":\n";
  for (const auto& v : report.violations) out += "  " + v.message + "\n";
  return out;
}

}  // namespace

RepairVerdict check_repair_property(const std::vector<uint8_t>& input) {
  auto device = std::make_shared<tamblet_test::MemDevice>(input);
  const auto plan = ostrel_fs_sfs::repair::plan_repair(*device);
  auto fail = [&](RepairOutcome outcome, const std::string& why) {
    return RepairVerdict{outcome, why + "\n" + listing("before", plan.before) +
                                      listing("planned after", plan.after)};
  };
  // Comes before the branches because planning must not write, whatever the state of the image.
  if (device->bytes() != input) return fail(RepairOutcome::Unusable, "planning wrote to the device");
  if (!plan.before.usable) return {RepairOutcome::Unusable, std::nullopt};
  if (plan.clean()) {
    if (!plan.changes.empty()) return fail(RepairOutcome::Clean, "a clean image would be written");
    return {RepairOutcome::Clean, std::nullopt};
  }
  // A single fault of an unmended kind is enough: the plan must then hold no changes at all, not
  // even for the other faults.
  const bool mendable = std::none_of(plan.before.violations.begin(), plan.before.violations.end(),
                                     [](const auto& v) { return not_mended(v.code); });
  if (!mendable) {
    if (!plan.changes.empty()) return fail(RepairOutcome::LeftAsFound, "an unmended image changed");
    return {RepairOutcome::LeftAsFound, std::nullopt};
  }
  if (!plan.after.ok() || plan.changes.empty()) return fail(RepairOutcome::Repaired, "damage left");

  // Starts from a fresh copy of the input, so that the planned changes alone account for the
  // result. `change.block` counts blocks: block 3 is written at byte 12288.
  auto repaired = std::make_shared<tamblet_test::MemDevice>(input);
  for (const auto& change : plan.changes) repaired->poke(change.block * BLOCK, change.new_bytes);
  // Checks the written bytes themselves; until here, `plan.after` was only the plan's forecast.
  const auto after = ostrel_fs_sfs::check::check_volume(*repaired);
  if (!after.ok()) return fail(RepairOutcome::Repaired, listing("the written image", after));
  const auto again = ostrel_fs_sfs::repair::plan_repair(*repaired);
  if (!again.clean()) return fail(RepairOutcome::Repaired, "a second repair would act");
  const auto undo = ostrel_fs_sfs::repair::make_undo(plan.changes, input.size(), repaired->size(),
                                                     repaired->bytes(0, 48));
  if (!undo_applies(*repaired, repaired->size(), undo) || !apply_undo(*repaired, undo)) {
    return fail(RepairOutcome::Repaired, "the undo file is refused");
  }
  // Compares over the input's length, because the pokes above may have made the device longer.
  if (repaired->bytes(0, input.size()) != input) {
    return fail(RepairOutcome::Repaired, "undo does not give the input back");
  }
  return {RepairOutcome::Repaired, std::nullopt};
}

}  // namespace tamblet_images
