// Misuse of the command line as a user types it, with the built binary: the
// exact message and exit status for a typo, a wrong order, a bad option, a
// missing argument, a missing image, a folder or foreign file as image, and a
// regular file as mount point. The per-verb tables run over the tool's own
// verb table, so a verb added later is held to the same words.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "src/cli/command_line.hpp"
#include "support/host_files.hpp"
#include "support/run_binary.hpp"
#include "support/tool_image.hpp"

namespace {

namespace fs = std::filesystem;
using tamblet_test::Outcome;
using tamblet_test::run_tamblet;
using tamblet_test::TempDir;
using tamblet_test::write_host_text;

struct Misuse {
  std::vector<std::string> args;
  int status;
  std::string err;
};

void expect_misuse(const Misuse& misuse) {
  std::string line;
  for (const std::string& arg : misuse.args) line += arg + " ";
  const Outcome outcome = run_tamblet(misuse.args);
  EXPECT_EQ(outcome.status, misuse.status) << line;
  EXPECT_EQ(outcome.out, "") << line;
  EXPECT_EQ(outcome.err, misuse.err) << line;
}

// The positionals of `command`, in order.
std::vector<std::string> positional_names(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    if (option->get_positional()) names.push_back(option->get_name());
  }
  return names;
}

class MisuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "src");
    fs::create_directories(dir_ / "mnt");
    write_host_text(dir_ / "file.txt", "a regular file\n");
  }

  // What a user would give for the positional `name` of a verb.
  std::string filler(const std::string& name, const std::string& image) const {
    if (name == "IMAGE") return image;
    if (name == "PATH" || name == "FROM" || name == "TO") return "/";
    if (name == "DIR") return dir_ / "out";
    if (name == "MOUNTPOINT") return dir_ / "mnt";
    if (name == "SRC") return dir_ / "src";
    if (name == "SHELL") return "bash";
    return (dir_ / "file.txt").string();
  }

  std::vector<std::string> arguments(const CLI::App& command, const std::string& image) const {
    std::vector<std::string> args;
    for (const std::string& name : positional_names(command)) args.push_back(filler(name, image));
    return args;
  }

  const tamblet::CommandLine line_;
  TempDir dir_;
};

std::string see(const std::string& topic) {
  return "see 'tamblet help" + (topic.empty() ? "" : " " + topic) + "'\n";
}

// An unknown verb is a usage error (status 2); the classic interface (a
// command line that starts with its options, or names create or read) keeps
// the parser's status 1 for a command line it rejects.
TEST_F(MisuseTest, TyposAndWrongOrderAtTheTopLevel) {
  const std::string image = dir_ / "sfs.img";
  const std::vector<Misuse> table = {
      {{"chek", image}, 2, "tamblet: unknown verb 'chek' (did you mean 'check'?)\n" + see("")},
      {{"mout", image, "m"}, 2, "tamblet: unknown verb 'mout' (did you mean 'mount'?)\n" + see("")},
      {{"sl", image}, 2, "tamblet: unknown verb 'sl' (did you mean 'ls'?)\n" + see("")},
      {{"Create"}, 2, "tamblet: unknown verb 'Create' (did you mean 'create'?)\n" + see("")},
      {{"frobnicate"}, 2, "tamblet: unknown verb 'frobnicate'\n" + see("")},
      {{image, "check"}, 2, "tamblet: unknown verb '" + image + "'\n" + see("")},
      {{"help", "chek"}, 2, "tamblet: unknown verb 'chek' (did you mean 'check'?)\n" + see("")},
      {{"-s", "a", "-t", "b", "-n", "c", "craete"}, 1,
       "tamblet: unknown verb 'craete' (did you mean 'create'?)\n" + see("")},
      {{"-sa", "-t", "b", "-n", "c", "raed"}, 1,
       "tamblet: unknown verb 'raed' (did you mean 'read'?)\n" + see("")},
      {{"-x"}, 1, "tamblet: unknown option '-x'\n" + see("")},
      // A verb's option before the verb.
      {{"-q", "diff", image, image}, 2,
       "diff: -q comes after diff: tamblet diff [OPTIONS] IMAGE1 IMAGE2\n" + see("diff")},
      {{"-l", "ls", image, "/"}, 2,
       "ls: -l comes after ls: tamblet ls [OPTIONS] IMAGE [PATH...]\n" + see("ls")},
      {{"--size=1M", "pack", "src", image}, 2,
       "pack: --size=1M comes after pack: tamblet pack [OPTIONS] [SRC] [IMAGE]\n" + see("pack")},
      {{"create", "-s", "src"}, 1,
       "tamblet: -s comes before create: tamblet -s SOURCE -t TARGET -n NAME create\n" +
           see("create")},
      {{"-s", "a", "-t", "b", "-n", "c", "read", "extra"}, 1,
       "tamblet: unexpected argument 'extra'\n" + see("read")},
      {{"-s", "a", "-t", "b", "-n", "c", "read", "-l"}, 1,
       "tamblet: unknown option '-l'\n" + see("read")},
  };
  for (const Misuse& misuse : table) expect_misuse(misuse);
}

// Every verb: a missing argument, an unknown option, an argument too many,
// an option of the classic interface; usage errors, status 2.
TEST_F(MisuseTest, EveryVerbTellsAUsageErrorInOneLine) {
  for (const tamblet::Verb& verb : line_.verbs()) {
    const std::string name = verb.command->get_name();
    SCOPED_TRACE(name);
    const std::vector<std::string> args = arguments(*verb.command, dir_ / "sfs.img");
    ASSERT_FALSE(args.empty());
    auto with = [&](std::vector<std::string> before, std::vector<std::string> after) {
      std::vector<std::string> all = std::move(before);
      all.insert(all.end(), args.begin(), args.end());
      all.insert(all.end(), after.begin(), after.end());
      return all;
    };
    // pack's SRC may be left out (pack --tar ARCHIVE IMAGE), so it says what
    // it expects.
    const std::string missing = name == "pack" ? "expected SRC IMAGE, or --tar ARCHIVE IMAGE"
                                               : "missing argument " + positional_names(*verb.command).front();
    std::vector<Misuse> table = {
        {{name}, 2, name + ": " + missing + "\n" + see(name)},
        {with({name, "--bogus"}, {}), 2, name + ": unknown option '--bogus'\n" + see(name)},
        {with({"-n", "x", name}, {}), 2,
         name + ": -n/--name belongs to create and read, not to " + name + "\n" + see(name)},
    };
    // A verb whose last argument repeats (ls PATH..., info IMAGE...) takes
    // any number of them.
    const auto last = verb.command->get_options(
        [](const CLI::Option* option) { return option->get_positional(); });
    if (last.back()->get_items_expected_max() == 1) {
      table.push_back(
          {with({name}, {"surplus"}), 2, name + ": unexpected argument 'surplus'\n" + see(name)});
    }
    for (const Misuse& misuse : table) expect_misuse(misuse);
  }
}

// Every verb that opens an image words the same fault the same way:
// "VERB: IMAGE: message", status 2.
TEST_F(MisuseTest, EveryVerbWordsAnUnusableImageTheSameWay) {
  const std::string missing = dir_ / "missing.img";
  const std::string tiny = dir_ / "tiny.img";
  write_host_text(tiny, std::string(47, '\0'));
  const std::string foreign = dir_ / "foreign.img";
  write_host_text(foreign, std::string(8192, '\x11'));
  const std::string folder = dir_ / "src";
  const std::vector<std::pair<std::string, std::string>> faults = {
      {missing, "cannot open: No such file or directory"},
      {folder, "cannot open: Is a directory"},
      {tiny, "shorter than its super block (47 of 48 bytes)"},
      {foreign, "not an SFS image (magic 0x11111111)"},
  };
  size_t verbs_tried = 0;
  for (const tamblet::Verb& verb : line_.verbs()) {
    const std::string name = verb.command->get_name();
    const auto names = positional_names(*verb.command);
    if (names.empty() || names.front() != "IMAGE") continue;
    ++verbs_tried;
    for (const auto& [image, message] : faults) {
      std::vector<std::string> args{name};
      for (const std::string& arg : arguments(*verb.command, image)) args.push_back(arg);
      expect_misuse({args, 2, name + ": " + image + ": " + message + "\n"});
    }
  }
  EXPECT_GE(verbs_tried, 8u);
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

// A regular file or a missing path as mount point is refused before anything
// is mounted: a refused operation, status 1.
TEST_F(MisuseTest, MountRefusesAMountPointThatIsNoFolder) {
  tamblet_test::make_tool_image(dir_.path(), {{"f", "x"}}, "content");
  const std::string image = dir_ / "sfs.img";
  const std::string file = dir_ / "file.txt";
  const std::string nowhere = dir_ / "nowhere";
  expect_misuse({{"mount", image, file}, 1,
                 "mount: " + file + ": not a directory, cannot mount on it\n"});
  expect_misuse({{"mount", "-o", "ro", image, nowhere}, 1,
                 "mount: " + nowhere + ": cannot mount on it: No such file or directory\n"});
  EXPECT_EQ(tamblet_test::read_host_text(file), "a regular file\n");
}

}  // namespace
