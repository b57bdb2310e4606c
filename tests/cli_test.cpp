// The command line of the real `tamblet` binary: help, version, rejected
// command lines, the options every invocation needs, and the image path.

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "support/host_files.hpp"
#include "support/run_binary.hpp"

namespace {

namespace fs = std::filesystem;

using tamblet_test::Outcome;
using tamblet_test::read_host_text;
using tamblet_test::run_tamblet;
using tamblet_test::write_host_text;

// `tamblet ARGS` ends with the fatal error's status 101 and `message` on
// standard error, having printed nothing.
void expect_fatal_before_any_output(const std::vector<std::string>& args,
                                    const std::string& message) {
  const Outcome outcome = run_tamblet(args);
  EXPECT_EQ(outcome.status, 101) << message;
  EXPECT_EQ(outcome.out, "") << message;
  EXPECT_EQ(outcome.err, message);
}

// A temporary folder with an empty source folder `src`, a target folder `out`
// and an image file out/sfs.img holding a few bytes that no command here may
// change.
class CommandLineTest : public tamblet_test::ToolFolderTest {
 protected:
  CommandLineTest() : ToolFolderTest("tamblet_cli") {}
  void SetUp() override { write_host_text(image(), OLD_IMAGE_BYTES); }

  void expect_image_untouched() const {
    EXPECT_EQ(read_host_text(image()), OLD_IMAGE_BYTES);
    EXPECT_EQ(std::distance(fs::directory_iterator(out()), fs::directory_iterator()), 1);
  }

  static constexpr const char* OLD_IMAGE_BYTES = "not touched by the command line";
};

// Size of a freshly formatted 512 MiB image written into an empty file: the
// root directory's 520 content bytes end in block 6.
constexpr uintmax_t FRESH_IMAGE_SIZE = 6 * 4096 + 520;

const std::string EMPTY_LISTING = "read a exists image\nfiles exists .\nfiles exists ..\n";

// The overview: what the tool is, the verbs by group, the classic interface.
TEST_F(CommandLineTest, HelpIsPrintedOnStandardOutput) {
  const Outcome reference = run_tamblet({"-h"});
  ASSERT_EQ(reference.status, 0);
  EXPECT_EQ(reference.err, "");
  const std::string& help = reference.out;
  const std::vector<std::string> in_order = {
      "SFS disk images", "Usage: tamblet VERB [OPTIONS] IMAGE [ARGUMENTS]",
      "Build an image:", "\n  pack ", "e.g. tamblet pack ",
      "Inspect an image", "\n  check ", "\n  ls ",
      "Mount an image:", "\n  mount ",
      "The classic interface", "tamblet -s SOURCE -t TARGET -n NAME create|read",
      "\n  create ", "\n  read ", "tamblet help VERB"};
  size_t at = 0;
  for (const std::string& piece : in_order) {
    const size_t found = help.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << help;
    at = found + piece.size();
  }

  const std::vector<std::vector<std::string>> same_help = {
      {"--help"}, {"help"}, {"-s", "x", "help"}, {"-s", "x", "-t", "y", "-n", "z", "-h"}};
  for (const auto& args : same_help) {
    const Outcome outcome = run_tamblet(args);
    EXPECT_EQ(outcome.status, 0) << args.back();
    EXPECT_EQ(outcome.out, help) << args.back();
    EXPECT_EQ(outcome.err, "") << args.back();
  }
  expect_image_untouched();
}

// Without arguments the tool stops as every invocation without -s does (the
// fatal error's status 101), and the overview is that error's message.
TEST_F(CommandLineTest, NoArgumentsShowTheOverviewAsTheFatalError) {
  const Outcome help = run_tamblet({"--help"});
  expect_fatal_before_any_output({}, help.out);
  expect_image_untouched();
}

// The classic interface in full: its three options and what the verb does.
TEST_F(CommandLineTest, HelpOfOneSubcommand) {
  const std::vector<std::vector<std::string>> cases = {{"help", "create"},
                                                       {"create", "-h"},
                                                       {"-s", "x", "-t", "y", "-n", "z", "create", "--help"}};
  for (const auto& args : cases) {
    const Outcome outcome = run_tamblet(args);
    EXPECT_EQ(outcome.status, 0);
    for (const char* piece : {"Usage: tamblet -s SOURCE -t TARGET -n NAME create\n", "create: formats",
                              "-s, --source", "Source filesystem dir", "-t, --target",
                              "Filesystem target dir", "-n, --name", "Filesystem img name"}) {
      EXPECT_NE(outcome.out.find(piece), std::string::npos) << piece << "\n" << outcome.out;
    }
    EXPECT_EQ(outcome.out.find("read: opens"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.err, "");
  }
  const Outcome read_help = run_tamblet({"help", "read"});
  EXPECT_EQ(read_help.status, 0);
  EXPECT_NE(read_help.out.find("read: opens the image file TARGET/NAME"), std::string::npos)
      << read_help.out;
  EXPECT_NE(read_help.out.find("-s, --source"), std::string::npos) << read_help.out;
  expect_image_untouched();
}

TEST_F(CommandLineTest, VersionPrintsTheNameAndNumber) {
  for (const std::string flag : {"-V", "--version"}) {
    const Outcome outcome = run_tamblet({flag});
    EXPECT_EQ(outcome.status, 0) << flag;
    EXPECT_EQ(outcome.out, "tamblet " TAMBLET_VERSION "\n") << flag;
    EXPECT_EQ(outcome.err, "") << flag;
  }
}

TEST_F(CommandLineTest, RejectedCommandLinesExitWithOne) {
  const std::vector<std::vector<std::string>> cases = {
      {"create", "-s", "x"},                           // options after the subcommand
      tool_options({"create", "-s", "x"}),              //
      {"-s", src(), "create", "-t", out(), "-n", "sfs.img"},
      {"-s"},                                          // value missing
      {"-s", src(), "-t", out(), "-n"},                //
      {"-x"},                                          // unknown option
      {"--bogus", "1"},                                //
      tool_options({"bogus"}),                          // unknown subcommand
      tool_options({"Create"}),                         // subcommands are case-sensitive
      tool_options({"create", "read"}),                 // one subcommand only
      tool_options({"read", "extra"}),                  // subcommands take no arguments
      {"-s", "a", "-s", "b", "-t", out(), "-n", "sfs.img", "read"},  // one value each
  };
  for (const auto& args : cases) tamblet_test::expect_rejected_command_line(args);
  expect_image_untouched();
}

TEST_F(CommandLineTest, MissingOptionIsFatalBeforeAnythingIsPrinted) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"read"}, "missing option -s/--source\n"},
      {{"-t", out(), "-n", "sfs.img", "read"}, "missing option -s/--source\n"},
      {{"-n", "sfs.img"}, "missing option -s/--source\n"},
      {{"-s", src(), "-n", "sfs.img", "create"}, "missing option -t/--target\n"},
      {{"-s", src(), "-n", "sfs.img", "read"}, "missing option -t/--target\n"},
      {{"-s", src(), "-t", out(), "create"}, "missing option -n/--name\n"},
      {{"-s", src(), "-t", out()}, "missing option -n/--name\n"},
  };
  for (const Case& c : cases) expect_fatal_before_any_output(c.args, c.message);
  expect_image_untouched();
}

TEST_F(CommandLineTest, NoSubcommandTouchesNothing) {
  const Outcome outcome = run_tamblet(tool_options());
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "Subcommands not match\n");
  EXPECT_EQ(outcome.err, "");
  expect_image_untouched();

  // Not even a target folder or source folder that does not exist matters.
  const Outcome nowhere =
      run_tamblet({"-s", root_ / "none", "-t", root_ / "no_such_dir", "-n", "sfs.img"});
  EXPECT_EQ(nowhere.status, 0);
  EXPECT_EQ(nowhere.out, "Subcommands not match\n");
  EXPECT_FALSE(fs::exists(root_ / "no_such_dir"));
}

TEST_F(CommandLineTest, ValueThatIsNotUtf8IsRefused) {
  struct Case {
    int option_index;  // index of the value in tool_options()
    std::string bad_value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {1, "\xff", "the value of option -s/--source is not valid UTF-8\n"},
      {3, out().string() + "\xc3", "the value of option -t/--target is not valid UTF-8\n"},
      {5, "\xed\xa0\x80.img", "the value of option -n/--name is not valid UTF-8\n"},  // surrogate
      {5, "\xc0\xaf", "the value of option -n/--name is not valid UTF-8\n"},          // overlong
  };
  for (const Case& c : cases) {
    for (const std::string subcommand : {"create", "read", ""}) {
      std::vector<std::string> args = tool_options();
      args[c.option_index] = c.bad_value;
      if (!subcommand.empty()) args.push_back(subcommand);
      expect_fatal_before_any_output(args, c.message);
    }
  }
  expect_image_untouched();
}

TEST_F(CommandLineTest, NonAsciiUtf8ValuesReachTheFlows) {
  const fs::path image = out() / "\xc3\xa9t\xc3\xa9.img";  // "été.img"
  write_host_text(image, "");
  const Outcome created = run_tamblet(
      {"-s", src(), "-t", out(), "-n", image.filename().string(), "create"});
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, "create sfs image\ncreate filesystem success\n");
  EXPECT_EQ(fs::file_size(image), FRESH_IMAGE_SIZE);
}

// The image path is target + "/" + name as plain text: a trailing slash on the
// target doubles the slash, and a name with slashes reaches into subfolders.
TEST_F(CommandLineTest, ImagePathJoinsTargetAndName) {
  fs::create_directory(out() / "sub");
  struct Case {
    std::string target;
    std::string name;
    fs::path image;
  };
  const std::vector<Case> cases = {
      {out().string() + "/", "img", out() / "img"},
      {out().string() + "//", "img2", out() / "img2"},
      {out().string(), "sub/img", out() / "sub" / "img"},
  };
  for (const Case& c : cases) {
    write_host_text(c.image, "");
    const Outcome created = run_tamblet({"-s", src(), "-t", c.target, "-n", c.name, "create"});
    EXPECT_EQ(created.status, 0) << c.target << " " << c.name << ": " << created.err;
    EXPECT_EQ(fs::file_size(c.image), FRESH_IMAGE_SIZE) << c.image;

    const Outcome listed = run_tamblet({"-s", "unused", "-t", c.target, "-n", c.name, "read"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, EMPTY_LISTING);
    EXPECT_EQ(listed.err, "");
  }
  EXPECT_EQ(read_host_text(image()), OLD_IMAGE_BYTES);
}

}  // namespace
