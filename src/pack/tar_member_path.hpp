#pragma once
// The path an archive member names, as names from the packed tree's root.
//
// "./a//b/" and "a/./b" both name a/b; "." and "./" name the root itself (no
// names). A name that leaves the root, absolute ("/etc/passwd") or through
// ".." ("../x", "a/../../x"), is refused, as is an empty one: packing never
// places anything outside the tree, whatever the archive says.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tamblet {

// The names of `member` from the root down, or why it is refused.
std::expected<std::vector<std::string>, std::string> member_path(std::string_view member);

}  // namespace tamblet
