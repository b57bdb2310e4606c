#pragma once
// Shell completion for bash and zsh, written from the verb table itself
// (`tamblet completion bash|zsh`), so that every verb and option the tool
// has is completed and nothing it lacks.

#include <span>
#include <string>
#include <vector>

#include "src/cli/verb.hpp"

namespace tamblet {

// A bash script defining and registering the completion of `tamblet`.
std::string bash_completion(std::span<const Verb> verbs);

// A zsh completion function file (`_tamblet`, for a folder on $fpath).
std::string zsh_completion(std::span<const Verb> verbs);

// The verb `completion SHELL`, which prints one of the two for `verbs` (the
// table it is part of, read when it runs).
Verb add_completion_verb(CLI::App& app, const std::vector<Verb>& verbs);

}  // namespace tamblet
