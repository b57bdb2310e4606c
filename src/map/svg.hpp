#pragma once
// `map --svg`: a static picture of the blocks and the legend, as one SVG
// document. Consecutive cells of a row with the same role are one rectangle,
// so a packed image stays small; each role is a class (r0, r1, ... as in
// enum Role) whose fill is set once; damaged roles are red with a pattern each.

#include <string>

#include "src/map/block_roles.hpp"

namespace tamblet::map {

// `title` is shown above the cells (escaped for XML here).
std::string render_svg(const BlockRoles& roles, const std::string& title);

// `text` with &, <, >, " and ' escaped; control characters, and every byte
// above 0x7f of text that is not UTF-8, become U+FFFD, which XML can carry.
std::string xml_escape(std::string_view text);

}  // namespace tamblet::map
