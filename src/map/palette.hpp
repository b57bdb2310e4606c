#pragma once
// The colours of the roles, shared by the SVG picture (the page has the same
// ones in page.css). A palette safe for the common kinds of colour
// blindness (after Okabe and Ito), with the damaged roles in red and told
// apart by their patterns.

#include <array>
#include <string_view>

#include "src/map/block_roles.hpp"

namespace tamblet::map {

inline constexpr std::array<std::string_view, ROLE_COUNT> ROLE_COLOURS = {
    "#ececec",  // free
    "#000000",  // super block
    "#555555",  // free map
    "#e69f00",  // file inode
    "#0072b2",  // folder inode
    "#cc79a7",  // symlink inode
    "#f0e442",  // device inode
    "#56b4e9",  // folder content
    "#009e73",  // file content
    "#a6761d",  // indirect
    "#7a4f0f",  // double-indirect
    "#d9b26f",  // second-level
    "#d55e00",  // leaked
    "#d55e00",  // shared
    "#d55e00",  // out of place
};

}  // namespace tamblet::map
