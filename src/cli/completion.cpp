/*
 * Builds the bash and zsh completion scripts from the verb table and prints the one asked for.
 * Names, options and descriptions are read from the CLI::App of each verb when the script is made,
 * so a new table entry is completed without a change here. `create`, `read`, `help` and the
 * arguments of `completion` are written into both templates by hand. The templates are fmt format
 * strings: literal braces are doubled, single ones mark named arguments.
 */
#include "src/cli/completion.hpp"

#include <fmt/format.h>

#include <memory>

namespace tamblet {

namespace {

// The options of the classic interface and the top level.
constexpr std::string_view TOP_OPTIONS = "-s -t -n --source --target --name -h --help -V --version";
// The words after `completion`.
constexpr std::string_view SHELLS = "bash zsh";

// Names are stored without dashes, so they are put back here: -f,--foreground becomes "-f
// --foreground". Positional arguments have neither kind of name and add nothing.
std::string option_words(const CLI::App& command) {
  std::vector<std::string> words;
  for (const CLI::Option* option : command.get_options()) {
    for (const auto& name : option->get_snames()) words.push_back("-" + name);
    for (const auto& name : option->get_lnames()) words.push_back("--" + name);
  }
  return fmt::format("{}", fmt::join(words, " "));
}

// `create`, `read` and `help` are not in the table, hence the fixed words around the loop.
std::string verb_names(std::span<const Verb> verbs) {
  std::string names = "create read";
  for (const Verb& verb : verbs) names += " " + verb.command->get_name();
  return names + " help";
}

// `text` inside single quotes for either shell.
std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string reopened: it's becomes 'it'\''s'.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string bash_completion(std::span<const Verb> verbs) {
  std::string cases;
  for (const Verb& verb : verbs) {
    const std::string& name = verb.command->get_name();
    // The template has its own branch for `completion`, which offers the shell names.
    if (name == "completion") continue;
    cases += fmt::format("    {}) options={} ;;\n", name, shell_quoted(option_words(*verb.command)));
  }
  // The script's loop finds the verb by skipping options, and also the values of the classic ones:
  // in `tamblet -s a -t b create` it looks at words 1, 3 and 5 and stops at `create`. Each line in
  // cases ends with a newline, so `esac` starts its own line.
  return fmt::format(
      R"(# bash completion for tamblet, written by 'tamblet completion bash' from the
# tool's own verb table.
_tamblet() {{
  local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}} verb= options= i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${{COMP_WORDS[i]}} in
      -s|-t|-n|--source|--target|--name) ((i++)) ;;
      -*) ;;
      *) verb=${{COMP_WORDS[i]}}; break ;;
    esac
  done
  case $verb in
    '')
      case $prev in
        -s|-t|-n|--source|--target|--name)
          compopt -o filenames 2>/dev/null
          COMPREPLY=($(compgen -f -- "$cur")); return ;;
      esac
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W {top} -- "$cur"))
      else
        COMPREPLY=($(compgen -W {verbs} -- "$cur"))
      fi
      return ;;
    help) COMPREPLY=($(compgen -W {verbs} -- "$cur")); return ;;
    completion) COMPREPLY=($(compgen -W {shells} -- "$cur")); return ;;
    create|read) options='-h --help' ;;
{cases}  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  else
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}}
complete -F _tamblet tamblet
)",
      fmt::arg("top", shell_quoted(TOP_OPTIONS)), fmt::arg("verbs", shell_quoted(verb_names(verbs))),
      fmt::arg("shells", shell_quoted(SHELLS)), fmt::arg("cases", cases));
}

std::string zsh_completion(std::span<const Verb> verbs) {
  std::string described = "    'create:Format an image and copy the files of a folder into it'\n"
                          "    'read:List the root directory of an image'\n";
  std::string cases;
  for (const Verb& verb : verbs) {
    const std::string& name = verb.command->get_name();
    // _describe splits an entry at its first colon, so name and description are quoted as one
    // word. This comes before the skip below, so `completion` is still offered as a verb.
    described += fmt::format("    {}\n", shell_quoted(name + ":" + verb.command->get_description()));
    if (name == "completion") continue;
    // The option words stay unquoted because compadd takes each as a separate match; the `--`
    // keeps it from reading them as its own options.
    cases += fmt::format(
        "    {}) if [[ $PREFIX == -* ]]; then compadd -- {}; else _files; fi ;;\n", name,
        option_words(*verb.command));
  }
  described += "    'help:Print the overview or the help of a verb'\n";
  // zsh counts words from 1, with `tamblet` as the first, so this loop starts at 2 where the bash
  // one starts at 1.
  return fmt::format(
      R"(#compdef tamblet
# zsh completion for tamblet, written by 'tamblet completion zsh' from the
# tool's own verb table.
_tamblet() {{
  local -a verbs
  verbs=(
{described}  )
  local i verb=
  for ((i = 2; i < CURRENT; i++)); do
    case $words[i] in
      -s|-t|-n|--source|--target|--name) ((i++)) ;;
      -*) ;;
      *) verb=$words[i]; break ;;
    esac
  done
  case $verb in
    '')
      case $words[CURRENT-1] in
        -s|-t|-n|--source|--target|--name) _files; return ;;
      esac
      if [[ $PREFIX == -* ]]; then compadd -- {top}; else _describe -t verbs 'tamblet verb' verbs; fi ;;
    help) _describe -t verbs 'tamblet verb' verbs ;;
    completion) compadd -- {shells} ;;
    create|read) compadd -- -h --help ;;
{cases}  esac
}}
_tamblet "$@"
)",
      fmt::arg("described", described), fmt::arg("top", TOP_OPTIONS),
      fmt::arg("shells", SHELLS), fmt::arg("cases", cases));
}

// The closure keeps a reference to `verbs`, which has to outlive the returned Verb. The table is
// read only when the verb runs, so entries added after this call, `completion` itself included,
// reach the script.
Verb add_completion_verb(CLI::App& app, const std::vector<Verb>& verbs) {
  // Shared with the closure, because the parser writes the value after this function has returned.
  auto shell = std::make_shared<std::string>();
  CLI::App* command =
      app.add_subcommand("completion", "Print the shell completion script for bash or zsh");
  command->add_option("SHELL", *shell, "bash or zsh")->required()->check(CLI::IsMember({"bash", "zsh"}));
  auto run = [shell, &verbs] {
    // The script goes in as an argument, not as the format string, since its shell code is full of
    // braces.
    fmt::print("{}", *shell == "bash" ? bash_completion(verbs) : zsh_completion(verbs));
    return int{EXIT_OK};
  };
  return {command, run, {}, VerbGroup::Other, "completion bash"};
}

}  // namespace tamblet
