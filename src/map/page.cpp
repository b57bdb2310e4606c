#include "src/map/page.hpp"

#include <string_view>

#include "src/map/assets.hpp"

namespace tamblet::map {

namespace {

// The data as JSON that can stand inside a <script> element: every '<' is
// written as \u003c (it only appears inside strings), so no "</script>" or
// "<!--" can end or change the element.
std::string script_safe_json(const nlohmann::json& data) {
  const std::string text = data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string render_page(const nlohmann::json& data) {
  // Each marker is looked up in the template alone, so that nothing put in
  // (a name in the data, say) can be taken for a later marker.
  const std::string_view page = PAGE_HTML;
  const struct {
    std::string_view marker;
    std::string with;
  } parts[] = {{"/*@CSS@*/", std::string(PAGE_CSS)},
               {"@DATA@", script_safe_json(data)},
               {"/*@JS@*/", std::string(PAGE_JS)}};
  std::string out;
  size_t from = 0;
  for (const auto& part : parts) {
    const size_t at = page.find(part.marker, from);
    if (at == std::string_view::npos) continue;
    out.append(page.substr(from, at - from));
    out += part.with;
    from = at + part.marker.size();
  }
  out.append(page.substr(from));
  return out;
}

}  // namespace tamblet::map
