#include "src/pack/tar_member_path.hpp"

namespace tamblet {

std::expected<std::vector<std::string>, std::string> member_path(std::string_view member) {
  if (member.empty()) return std::unexpected(std::string("empty name"));
  if (member.front() == '/') return std::unexpected(std::string("absolute name"));
  std::vector<std::string> names;
  while (!member.empty()) {
    const size_t slash = member.find('/');
    const std::string_view name = member.substr(0, slash);
    member = slash == std::string_view::npos ? std::string_view{} : member.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    // ".." is refused even where it would stay inside ("a/../b"): tar would
    // follow whatever "a" is on the host, which the tree cannot know.
    if (name == "..") return std::unexpected(std::string("name leaves the root (\"..\")"));
    names.emplace_back(name);
  }
  return names;
}

}  // namespace tamblet
