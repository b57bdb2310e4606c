#pragma once
// How `diff` shows what it found: text lines on standard output (the tree
// level in path order, then with --blocks the super block fields and the
// block runs in block order), or one JSON document with the same facts.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "src/diff/changes.hpp"
#include "src/diff/tree_diff.hpp"

namespace tamblet::diff {

// The lines for the tree level, without newlines, names escaped as in
// listings.
std::vector<std::string> tree_lines(const TreeChanges& changes);
// The lines for the layout level.
std::vector<std::string> block_lines(const BlockChanges& changes);

// The JSON document: `blocks` is left out when null, and `damage` lists every
// fault met with the image (1 or 2) it was met in.
nlohmann::ordered_json json_document(bool same, const TreeChanges& tree, const BlockChanges* blocks,
                                     const std::vector<SideDamage>& damage);

}  // namespace tamblet::diff
