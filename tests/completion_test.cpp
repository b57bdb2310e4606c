// Shell completion as a shell runs it: the script `tamblet completion bash`
// writes is sourced into bash and asked what it completes, and the answers
// are compared with the tool's own verb table, so a verb added later must
// be completed too. The zsh script is checked by zsh where it is installed.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "src/cli/command_line.hpp"
#include "support/host_files.hpp"
#include "support/run_binary.hpp"

namespace {

namespace fs = std::filesystem;
using tamblet_test::Outcome;
using tamblet_test::run_program;
using tamblet_test::run_tamblet;

// Splitting on whitespace into a set drops order, duplicates and blank lines, so output holding
// nothing but a newline becomes an empty set.
std::set<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::set<std::string> words;
  for (std::string word; in >> word;) words.insert(word);
  return words;
}

class CompletionTest : public ::testing::Test {
 protected:
  // Runs before each test, so each one sources a freshly generated script; a failed ASSERT here
  // keeps the test body from running.
  void SetUp() override {
    const Outcome bash = run_tamblet({"completion", "bash"});
    ASSERT_EQ(bash.status, 0) << bash.err;
    script_ = dir_ / "tamblet.bash";
    tamblet_test::write_host_text(script_, bash.out);
  }

  // What bash completes for the words `line` with the cursor on the last.
  std::set<std::string> complete(const std::vector<std::string>& line) const {
    // The single quotes keep an empty word as an element of the bash array, which is how a cursor
    // on a not yet started word is expressed. A word must not itself contain a single quote.
    std::string words;
    for (const std::string& word : line) words += " '" + word + "'";
    // The function is called directly with the variables bash would set. COMP_CWORD counts from
    // zero, so {"tamblet", "ch"} gives 1. Changing into the temporary directory first limits file
    // name completion to what the test put there. With an empty COMPREPLY, printf still writes one
    // newline, which words_of turns into no words.
    const std::string program = "cd '" + dir_.path().string() + "' && source '" + script_.string() +
                                "' && COMP_WORDS=(" + words + ") && COMP_CWORD=" +
                                std::to_string(line.size() - 1) +
                                " && { _tamblet; printf '%s\\n' \"${COMPREPLY[@]}\"; }";
    const Outcome outcome = run_program("/bin/bash", {"-c", program});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return words_of(outcome.out);
  }

  // Every name a user may type as the verb.
  std::set<std::string> verbs() const {
    // These three are added by hand to the names taken from the table; being a set, it would
    // absorb a name found in both.
    std::set<std::string> names{"create", "read", "help"};
    for (const tamblet::Verb& verb : line_.verbs()) names.insert(verb.command->get_name());
    return names;
  }

  const tamblet::CommandLine line_;
  tamblet_test::TempDir dir_;
  fs::path script_;
};

TEST_F(CompletionTest, BashCompletesEveryVerbOfTheTable) {
  EXPECT_EQ(complete({"tamblet", ""}), verbs());
  EXPECT_EQ(complete({"tamblet", "help", ""}), verbs());
  EXPECT_EQ(complete({"tamblet", "ch"}), std::set<std::string>{"check"});
  // The values x, y and z stand before the verb and must not be taken for it, or "cr" would be
  // completed as an argument.
  EXPECT_EQ(complete({"tamblet", "-s", "x", "-t", "y", "-n", "z", "cr"}),
            std::set<std::string>{"create"});
  EXPECT_EQ(complete({"tamblet", "completion", ""}), (std::set<std::string>{"bash", "zsh"}));
}

TEST_F(CompletionTest, BashCompletesEachVerbsOptionsAndFiles) {
  for (const tamblet::Verb& verb : line_.verbs()) {
    const std::string name = verb.command->get_name();
    if (name == "completion") continue;
    std::set<std::string> options;
    for (const CLI::Option* option : verb.command->get_options()) {
      // CLI11 keeps option names without their dashes, so they are put back before comparing.
      for (const auto& s : option->get_snames()) options.insert("-" + s);
      for (const auto& l : option->get_lnames()) options.insert("--" + l);
    }
    EXPECT_EQ(complete({"tamblet", name, "-"}), options) << name;
  }
  // Written next to tamblet.bash, which the prefix "root" must filter out; only the name matters,
  // so the file is empty.
  tamblet_test::write_host_text(dir_ / "rootfs.img", "");
  EXPECT_EQ(complete({"tamblet", "check", "root"}), std::set<std::string>{"rootfs.img"});
  EXPECT_EQ(complete({"tamblet", "top", "-"}), std::set<std::string>{})
      << "an unknown verb has no options";
}

TEST_F(CompletionTest, ZshScriptNamesEveryVerbAndParses) {
  const Outcome zsh = run_tamblet({"completion", "zsh"});
  ASSERT_EQ(zsh.status, 0) << zsh.err;
  EXPECT_TRUE(zsh.out.starts_with("#compdef tamblet\n"));
  for (const std::string& verb : verbs()) {
    // The opening quote and the colon bound the name, so a longer verb that merely starts with the
    // same letters does not match.
    EXPECT_NE(zsh.out.find("\n    '" + verb + ":"), std::string::npos) << verb;
  }
  // Skipping comes after the text checks, so those run even without zsh.
  if (!fs::exists("/usr/bin/zsh") && !fs::exists("/bin/zsh")) {
    GTEST_SKIP() << "zsh is not installed: the script's syntax is not checked";
  }
  const fs::path file = dir_ / "_tamblet";
  tamblet_test::write_host_text(file, zsh.out);
  // With -n zsh parses the script without executing it, so a syntax error shows up in the status.
  const Outcome parsed = run_program(fs::exists("/usr/bin/zsh") ? "/usr/bin/zsh" : "/bin/zsh",
                                     {"-n", file.string()});
  EXPECT_EQ(parsed.status, 0) << parsed.err;
}

}  // namespace
