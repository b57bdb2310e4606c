#pragma once
// The self-contained HTML page `map` writes: the page's source files with the
// data document (see page_data.hpp) put in; it loads nothing else.

#include <string>

#include <nlohmann/json.hpp>

namespace tamblet::map {

std::string render_page(const nlohmann::json& data);

}  // namespace tamblet::map
