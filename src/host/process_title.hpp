#pragma once
// The title a process shows in `ps` and /proc/PID/cmdline, changed in place:
// the host shows the bytes where the process's argument strings are, so the
// title is written over them (and over the environment strings that follow,
// moved elsewhere first, when it needs more room than the arguments had).
// The short name of /proc/PID/comm (what `ps -e` and `pgrep` see) is set too.
//
// For a process that is to be told apart from the one it was forked from,
// such as the mount's watcher.

#include <string>
#include <string_view>
#include <vector>

namespace tamblet {

// Remembers where the process's argument strings are; called once, from
// `main`, with its own arguments, before any title is set.
void keep_argument_area(int argc, char** argv) noexcept;

// Makes `words` the process's command line and `short_name` (at most 15
// bytes are kept) its short name. When the arguments' room holds the words,
// they stay separate arguments; otherwise the title is one string of the
// words joined by spaces, as far as the room reaches. Does nothing to the
// command line before keep_argument_area; call while the process has a
// single thread (it replaces the environment's array).
void set_process_title(std::string_view short_name, const std::vector<std::string>& words);

}  // namespace tamblet
