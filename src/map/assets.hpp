#pragma once
// The page's source files, built into the tool from src/map/page.html,
// page.css and page.js by cmake/embed_assets.cmake.

#include <string_view>

namespace tamblet::map {

extern const std::string_view PAGE_HTML;
extern const std::string_view PAGE_CSS;
extern const std::string_view PAGE_JS;

}  // namespace tamblet::map
