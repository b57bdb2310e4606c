/*
 * Builds the help pages as strings from the CLI11 subcommand of each verb, which supplies names,
 * descriptions and options, and from the verb's group and example. Small helpers do the layout:
 * row makes a two-column line and the label functions name an option or argument, and the public
 * functions join these into pages. The text for create and read is written out by hand, so a
 * change to their options must be repeated here. Nothing is printed or kept between calls.
 */
#include "src/cli/help_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace tamblet {

namespace {

// Column where summaries start in the overview and the option lists.
constexpr size_t SUMMARY_COLUMN = 22;

// The order of this table is the order of the sections in overview_text, and a verb whose group
// has no entry here would not be listed.
constexpr std::pair<VerbGroup, std::string_view> GROUP_HEADINGS[] = {
    {VerbGroup::Build, "Build an image:"},
    {VerbGroup::View, "Inspect an image (read-only):"},
    {VerbGroup::Change, "Change an image:"},
    {VerbGroup::Mount, "Mount an image:"},
    {VerbGroup::Other, "Other verbs:"},
};

// "  LEFT    TEXT", TEXT at SUMMARY_COLUMN (or after two spaces when LEFT is
// longer).
std::string row(std::string_view left, std::string_view text) {
  // Two columns go to the indent and at least two to the gap. For 'create', 6 + 4 fits in 22, so
  // the pad is 14 and the text starts after 22 columns. An 18-character label still fits with a
  // pad of 2; a longer one pushes its text to the right.
  const size_t pad = left.size() + 4 <= SUMMARY_COLUMN ? SUMMARY_COLUMN - 2 - left.size() : 2;
  // An empty string formatted to width pad yields the spaces.
  return fmt::format("  {}{:{}}{}\n", left, "", pad, text);
}

// "-o", "-f, --foreground", "--size SIZE".
std::string option_label(const CLI::Option& option) {
  std::vector<std::string> names;
  for (const auto& name : option.get_snames()) names.push_back("-" + name);
  for (const auto& name : option.get_lnames()) names.push_back("--" + name);
  std::string label = fmt::format("{}", fmt::join(names, ", "));
  // A flag takes no value, so its maximum type size is 0 and no value name follows it.
  if (option.get_type_size_max() > 0) label += " " + option.get_type_name();
  return label;
}

// Brackets mark an argument that may be left out and dots one that can repeat, so an optional
// repeatable PATH reads [PATH...].
std::string positional_label(const CLI::Option& option) {
  std::string label = option.get_name();
  if (option.get_items_expected_max() > 1) label += "...";
  return option.get_required() ? label : "[" + label + "]";
}

std::vector<const CLI::Option*> positionals(const CLI::App& command) {
  return command.get_options([](const CLI::Option* option) { return option->get_positional(); });
}

std::vector<const CLI::Option*> named_options(const CLI::App& command) {
  return command.get_options([](const CLI::Option* option) { return option->nonpositional(); });
}

std::string verb_rows(std::span<const Verb> verbs, VerbGroup group) {
  std::string text;
  for (const Verb& verb : verbs) {
    if (verb.group != group) continue;
    text += row(verb.command->get_name(), verb.command->get_description());
    // The empty left column gives a pad of 20, which puts the example right under the summary.
    if (!verb.example.empty()) text += row("", "e.g. tamblet " + verb.example);
  }
  return text;
}

}  // namespace

std::string verb_synopsis(const CLI::App& command) {
  std::string text = command.get_name();
  const auto named = named_options(command);
  // The help flag is a named option as well, but alone it does not earn an [OPTIONS] in the usage
  // line.
  if (std::any_of(named.begin(), named.end(),
                  [&](const CLI::Option* o) { return o != command.get_help_ptr(); })) {
    text += " [OPTIONS]";
  }
  // Arguments appear in the order the verb registered them, which is also the order in which they
  // are typed.
  for (const CLI::Option* option : positionals(command)) text += " " + positional_label(*option);
  return text;
}

std::string overview_text(std::span<const Verb> verbs) {
  std::string text =
      "tamblet builds, inspects, checks, changes and mounts SFS disk images: a\n"
      "simple file system of 4096-byte blocks, for your own kernel's root file\n"
      "system or for tests.\n"
      "\n"
      "Usage: tamblet VERB [OPTIONS] IMAGE [ARGUMENTS]\n";
  for (const auto& [group, heading] : GROUP_HEADINGS) {
    const std::string rows = verb_rows(verbs, group);
    // A group without verbs leaves no bare heading behind.
    if (!rows.empty()) text += fmt::format("\n{}\n{}", heading, rows);
  }
  text += fmt::format(
      "\nThe classic interface (its three options come before the verb):\n"
      "  {}\n",
      CLASSIC_USAGE);
  text += row("create", "Format the existing file TARGET/NAME and copy SOURCE's files into it");
  text += row("read", "List the root directory of the image TARGET/NAME");
  text +=
      "\nRun 'tamblet help VERB' for a verb's options and arguments, 'man tamblet'\n"
      "for the whole reference, 'tamblet --version' for the version.\n";
  return text;
}

std::string classic_help_text(std::string_view verb) {
  std::string text =
      verb.empty() ? fmt::format("Usage: {}\n", CLASSIC_USAGE)
                   : fmt::format("Usage: tamblet -s SOURCE -t TARGET -n NAME {}\n", verb);
  // Testing for the other verb lets an empty verb pass both this test and the next, so the general
  // help shows both paragraphs.
  if (verb != "read") {
    text += "\ncreate: formats the existing image file TARGET/NAME as a new, empty 512 MiB\n"
            "SFS volume and copies every entry found directly in the host folder SOURCE\n"
            "into its root directory, as a regular file with the same name and bytes.\n";
  }
  if (verb != "create") {
    text += "\nread: opens the image file TARGET/NAME and prints the names in its root\n"
            "directory, one line each.\n";
  }
  text += "\nOptions (needed by every invocation, read included, before the verb):\n";
  text += row("-s, --source TEXT", "Source filesystem dir: the host folder create packs");
  text += row("-t, --target TEXT", "Filesystem target dir: the folder holding the image");
  text += row("-n, --name TEXT", "Filesystem img name: the image file's name in TARGET");
  text += "\nThe image is TARGET/NAME joined as plain text; the file must exist already.\n"
          "For a whole tree in a new image of the size it needs, use 'tamblet pack'.\n"
          "\nExample:\n";
  text += fmt::format("  tamblet -s examples -t out -n sfs.img {}\n", verb == "read" ? "read" : "create");
  return text;
}

// The subcommand pointer is dereferenced at once, so the verb must already be registered.
std::string verb_help_text(const Verb& verb) {
  const CLI::App& command = *verb.command;
  std::string text = fmt::format("Usage: tamblet {}\n{}\n", verb_synopsis(command),
                                 command.get_description());
  const auto args = positionals(command);
  if (!args.empty()) {
    text += "\nArguments:\n";
    for (const CLI::Option* option : args) {
      text += row(option->get_name(), option->get_description());
    }
  }
  text += "\nOptions:\n";
  for (const CLI::Option* option : named_options(command)) {
    text += row(option_label(*option), option->get_description());
  }
  if (!verb.example.empty()) text += fmt::format("\nExample:\n  tamblet {}\n", verb.example);
  return text;
}

}  // namespace tamblet
