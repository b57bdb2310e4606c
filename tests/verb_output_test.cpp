// How every run of the built binary ends its output: standard output that
// cannot be written fails the run (never status 0), whatever the verb, and a
// verb asked for JSON that fails still prints one JSON document, an error
// object with its code, message and status.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/host_files.hpp"
#include "support/run_binary.hpp"
#include "support/tool_image.hpp"

namespace {

namespace fs = std::filesystem;
using tamblet_test::Outcome;
using tamblet_test::TempDir;

// Runs the binary with `args` and its standard output on /dev/full.
Outcome run_into_full_device(const std::vector<std::string>& args) {
  std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" >/dev/full", TAMBLET_BINARY};
  shell.insert(shell.end(), args.begin(), args.end());
  return tamblet_test::run_program("/bin/sh", shell);
}

class VerbOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tamblet_test::make_tool_image(dir_.path(), {{"a", "hello\n"}}, "src");
    fs::create_directory(dir_ / "copy");
    tamblet_test::write_host_text(dir_ / "copy/a", "other\n");
  }
  std::string image() const { return (dir_ / "sfs.img").string(); }

  TempDir dir_;
};

TEST_F(VerbOutputTest, AnUnwritableStandardOutputFailsEveryVerb) {
  const std::string lost = "cannot write standard output: No space left on device\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string src = (dir_ / "src").string();
  const std::string copy = (dir_ / "copy").string();
  const std::vector<Case> cases = {
      {{"info", image()}, 1, "info: " + lost},
      {{"info", "--json", image()}, 1, "info: " + lost},
      {{"ls", "-l", "-R", "--json", image(), "/"}, 1, "ls: " + lost},
      {{"ls", image(), "/"}, 1, "ls: " + lost},
      {{"stat", image(), "/a"}, 1, "stat: " + lost},
      {{"cat", image(), "/a"}, 1, "cat: " + lost},
      {{"check", "--json", image()}, 1, "check: " + lost},
      // Differences found and not printed: the status stays that of the verb.
      {{"verify", image(), copy}, 1, "verify: " + lost},
      {{"--help"}, 1, "tamblet: " + lost},
      {{"help", "info"}, 1, "tamblet: " + lost},
      // The classic interface ends with its fatal error.
      {{"-s", src, "-t", dir_.path().string(), "-n", "sfs.img", "read"}, 101, lost},
      {{"-s", src, "-t", dir_.path().string(), "-n", "sfs.img"}, 101, lost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const Outcome run = run_into_full_device(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST_F(VerbOutputTest, CreateIntoAnUnwritableStandardOutputFailsButWritesTheImage) {
  const fs::path fresh = dir_ / "fresh.img";
  tamblet_test::write_host_text(fresh, "");
  const Outcome run = run_into_full_device(
      {"-s", (dir_ / "src").string(), "-t", dir_.path().string(), "-n", "fresh.img", "create"});
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.err, "cannot write standard output: No space left on device\n");
  const Outcome listed = tamblet_test::run_tamblet(
      {"-s", "x", "-t", dir_.path().string(), "-n", "fresh.img", "read"});
  EXPECT_EQ(listed.out, "read a exists image\nfiles exists .\nfiles exists ..\nfiles exists a\n");
}

// A failing verb asked for JSON prints one document with the error; a verb
// that prints its own document (violations, a listing with damage) keeps it.
TEST_F(VerbOutputTest, AFailingJsonVerbPrintsAnErrorDocument) {
  struct Case {
    std::vector<std::string> args;
    std::string code;
    std::string message;
    int status;
  };
  const std::string missing = (dir_ / "missing.img").string();
  const std::vector<Case> cases = {
      {{"info", "--json", missing}, "unusable",
       missing + ": cannot open: No such file or directory", 2},
      {{"check", "--json", missing}, "unusable",
       missing + ": cannot open: No such file or directory", 2},
      {{"ls", "--json", image(), "/nothing"}, "failed", "/nothing: no such file or directory", 1},
      {{"stat", "--json", image(), "/zz"}, "failed", "/zz: no such file or directory", 1},
      {{"info", "--json"}, "usage", "missing argument IMAGE", 2},
      {{"-n", "x", "check", "--json", image()}, "usage",
       "-n/--name belongs to create and read, not to check", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const Outcome run = tamblet_test::run_tamblet(c.args);
    EXPECT_EQ(run.status, c.status);
    const auto doc = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << run.out;
    const nlohmann::json expected = {
        {"error", {{"code", c.code}, {"message", c.message}, {"status", c.status}}}};
    EXPECT_EQ(doc, expected);
    EXPECT_NE(run.err, "");
  }
  // Without --json nothing goes to standard output.
  const Outcome text = tamblet_test::run_tamblet({"info", missing});
  EXPECT_EQ(text.status, 2);
  EXPECT_EQ(text.out, "");
}

}  // namespace
