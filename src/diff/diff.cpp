// `tamblet diff [--json] [--blocks] [--content] [-q] IMAGE1 IMAGE2`: what
// changed between two images, from the tree down to the blocks. Both images
// are opened read-only; damage in either is reported and the comparison goes
// on where it can. The exit status is that of diff(1): 0 the same, 1
// different, 2 trouble (an image unusable, or damaged).

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "src/diff/block_diff.hpp"
#include "src/diff/diff_output.hpp"
#include "src/diff/image_tree.hpp"
#include "src/diff/tree_diff.hpp"
#include "ostrel-fs-sfs/src/format/fault.hpp"
#include "src/cli/exit_status.hpp"
#include "src/cli/verbs.hpp"
#include "src/view/image_open.hpp"

namespace tamblet {

namespace {

using diff::SideDamage;

// The statuses of diff(1) in the tool's terms: damage in either image is
// trouble too, as an image that cannot be used at all is.
constexpr int DIFF_SAME = EXIT_OK;
constexpr int DIFF_DIFFERENT = EXIT_FAILED;
constexpr int DIFF_TROUBLE = EXIT_UNUSABLE;

struct DiffOptions {
  std::string image_1;
  std::string image_2;
  bool json = false;
  bool blocks = false;
  bool content = false;
  bool quiet = false;
};

// "PATH: MESSAGE" without the "PATH: " the message may already start with.
std::string located(const diff::Damage& damage) {
  const std::string& message = damage.fault.message;
  if (damage.path.empty() || message.starts_with(damage.path + ": ")) return message;
  return fmt::format("{}: {}", damage.path, message);
}

// One line per damage: "diff: IMAGE: PATH: MESSAGE [CODE]".
void report_damage(Report& report, const DiffOptions& options,
                   const std::vector<SideDamage>& damage) {
  for (const SideDamage& side : damage) {
    const std::string& image = side.image == 1 ? options.image_1 : options.image_2;
    report.error(fmt::format("{}: {} [{}]", image, located(side.damage),
                             ostrel_fs_sfs::format::fault_name(side.damage.fault.code)));
  }
}

void collect_walk_damage(const diff::ImageTree& tree, int image, std::vector<SideDamage>& damage) {
  for (const diff::Damage& found : tree.damage()) damage.push_back({image, found});
}

void print_lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) fmt::print("{}\n", line);
}

int run_diff(const DiffOptions& options) {
  Report report("diff");
  const auto reader_1 = open_image(report, options.image_1);
  const auto reader_2 = open_image(report, options.image_2);
  if (!reader_1 || !reader_2) return DIFF_TROUBLE;
  const auto one = diff::ImageTree::read(*reader_1);
  const auto two = diff::ImageTree::read(*reader_2);
  std::vector<SideDamage> damage;
  collect_walk_damage(one, 1, damage);
  collect_walk_damage(two, 2, damage);
  std::optional<diff::BlockDiff> blocks;
  if (options.blocks) blocks.emplace(one, two, damage);
  const diff::ContentComparer content(one, two, blocks ? &*blocks : nullptr);
  const diff::TreeChanges tree =
      diff::diff_trees(one, two, content, {.ranges = options.content && !options.quiet}, damage);
  report_damage(report, options, damage);

  const bool same = tree.empty() && (!blocks || blocks->changes().empty());
  if (options.json) {
    print_json(diff::json_document(same, tree, blocks ? &blocks->changes() : nullptr, damage));
  } else if (options.quiet) {
    if (!same) fmt::print("{} and {} differ\n", options.image_1, options.image_2);
  } else {
    print_lines(diff::tree_lines(tree));
    if (blocks) print_lines(diff::block_lines(blocks->changes()));
  }
  if (!damage.empty()) return DIFF_TROUBLE;
  return same ? DIFF_SAME : DIFF_DIFFERENT;
}

}  // namespace

Verb add_diff_verb(CLI::App& app) {
  auto options = std::make_shared<DiffOptions>();
  CLI::App* command = app.add_subcommand("diff", "Show what changed between two images");
  auto* json = command->add_flag("--json", options->json, "Print one JSON document");
  command->add_flag("--blocks", options->blocks,
                    "Also compare the layout: super block, free map, rewritten blocks");
  auto* content = command->add_flag("--content", options->content,
                                    "Show the byte ranges where changed files differ");
  command->add_flag("-q,--quiet", options->quiet, "Only say whether the images differ")
      ->excludes(json)
      ->excludes(content);
  command->add_option("IMAGE1", options->image_1, "The first image file")->required();
  command->add_option("IMAGE2", options->image_2, "The second image file")->required();
  return {command, [options] { return run_diff(*options); }, {}, VerbGroup::View,
          "diff before.img rootfs.img"};
}

}  // namespace tamblet
