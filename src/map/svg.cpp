/*
 * Draws the block roles as a grid of small squares with a legend to its right, building the SVG
 * text in one string. render_svg fixes the geometry first, since the size stands in the opening
 * tag, then writes the patterns, the style rules, the two title lines, the cells and the legend.
 * Cells and legend carry only a class number, the role's code, so the style rules are the one
 * place where a role gets its look.
 */
#include "src/map/svg.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ostrel-fs/src/util/utf8.hpp"
#include "src/map/cells.hpp"
#include "src/map/palette.hpp"

namespace tamblet::map {

namespace {

// A full grid of MAX_CELLS is 131072 / 256 = 512 rows, or 1024 by 2048 pixels.
constexpr uint64_t COLUMNS = 256;
constexpr uint64_t CELL = 4;  // pixels
constexpr uint64_t TOP = 40;  // room for the title
constexpr uint64_t LEGEND_WIDTH = 260;

// One pattern per damaged role: hatching, cross-hatching, dots.
constexpr std::string_view PATTERNS = R"(<defs>
<pattern id="leaked" width="4" height="4" patternUnits="userSpaceOnUse"><rect width="4" height="4" fill="#d55e00"/><path d="M0,4 L4,0" stroke="#fff" stroke-width="1"/></pattern>
<pattern id="shared" width="4" height="4" patternUnits="userSpaceOnUse"><rect width="4" height="4" fill="#d55e00"/><path d="M0,0 L4,4 M0,4 L4,0" stroke="#000" stroke-width="0.8"/></pattern>
<pattern id="out-of-place" width="4" height="4" patternUnits="userSpaceOnUse"><rect width="4" height="4" fill="#d55e00"/><circle cx="2" cy="2" r="1" fill="#fff"/></pattern>
</defs>
)";

// The damaged roles share one colour in ROLE_COLOURS, so they are filled by reference to a pattern
// instead; the names must match the ids in PATTERNS.
std::string fill_of(Role role) {
  switch (role) {
    case Role::Leaked:
      return "url(#leaked)";
    case Role::Shared:
      return "url(#shared)";
    case Role::OutOfPlace:
      return "url(#out-of-place)";
    default:
      return std::string(ROLE_COLOURS[static_cast<size_t>(role)]);
  }
}

// `columns` must come out as in render_svg, which sizes the picture from the same formula.
void append_cells(std::string& out, const BlockRoles& roles, uint64_t per_cell, uint64_t cells) {
  const uint64_t columns = std::min(COLUMNS, std::max<uint64_t>(cells, 1));
  for (uint64_t row = 0; row * columns < cells; ++row) {
    const uint64_t first = row * columns, end = std::min(cells, first + columns);
    for (uint64_t c = first; c < end;) {
      const Role role = cell_role(roles, c * per_cell, per_cell);
      // Looks ahead for cells of the same role but stops at the row's end, as a rectangle cannot
      // wrap. Cells 258 to 261 alike, in row 1, become one rectangle at x 8, y 44, 16 wide.
      uint64_t next = c + 1;
      while (next < end && cell_role(roles, next * per_cell, per_cell) == role) ++next;
      out += fmt::format(R"(<rect x="{}" y="{}" width="{}" height="{}" class="r{}"/>)" "\n",
                         (c - first) * CELL, TOP + row * CELL, (next - c) * CELL, CELL,
                         static_cast<int>(role));
      c = next;
    }
  }
}

// Every role gets a line, even with a count of 0, and the counts are of blocks, not of cells.
void append_legend(std::string& out, const BlockRoles& roles, uint64_t x) {
  for (size_t i = 0; i < ROLE_COUNT; ++i) {
    const uint64_t y = TOP + i * 20;
    out += fmt::format(R"(<rect x="{}" y="{}" width="14" height="14" class="r{}" stroke="#333"/>)",
                       x, y, i);
    out += fmt::format(R"(<text x="{}" y="{}" class="legend" data-role="{}" data-count="{}">{}: {}</text>)"
                       "\n",
                       x + 20, y + 12, i, roles.counts[i], role_name(static_cast<Role>(i)),
                       roles.counts[i]);
  }
}

}  // namespace

std::string xml_escape(std::string_view text) {
  // Decided once for the whole text: a single malformed sequence makes every non-ASCII byte a
  // replacement character, valid sequences elsewhere included.
  const bool utf8 = ostrel_fs::util::is_valid_utf8(text);
  std::string out;
  for (const char ch : text) {
    // Plain char may be signed, and then bytes from 0x80 up would be negative and pass for control
    // characters.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f || (c >= 0x80 && !utf8)) {
      out += "\xEF\xBF\xBD";
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '\'') {
      out += "&apos;";
    } else {
      out += ch;
    }
  }
  return out;
}

std::string render_svg(const BlockRoles& roles, const std::string& title) {
  const uint64_t blocks = roles.roles.size();
  const uint64_t per_cell = blocks_per_cell(blocks);
  // Rounded up so that a partly filled last cell is drawn: 10 blocks at 3 per cell need 4 cells.
  const uint64_t cells = (blocks + per_cell - 1) / per_cell;
  // At least one column even without blocks, as the next line divides by it.
  const uint64_t columns = std::min(COLUMNS, std::max<uint64_t>(cells, 1));
  const uint64_t rows = (cells + columns - 1) / columns;
  // The minimum keeps the legend from sliding under the title when the grid is only a few cells
  // wide.
  const uint64_t grid_width = std::max<uint64_t>(columns * CELL, 200);
  const uint64_t width = grid_width + 20 + LEGEND_WIDTH;
  // The taller of grid and legend decides, as a small image has fewer pixel rows than the legend
  // needs.
  const uint64_t height = std::max(TOP + rows * CELL, TOP + ROLE_COUNT * 20) + 10;
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?>)" "\n";
  out += fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="{}" height="{}" viewBox="0 0 {} {}" font-family="sans-serif" font-size="12">)"
                     "\n",
                     width, height, width, height);
  out += PATTERNS;
  out += "<style>";
  for (size_t i = 0; i < ROLE_COUNT; ++i) {
    // The doubled braces are fmt's escape for literal ones, giving rules such as
    // .r0{fill:#ececec}.
    out += fmt::format(".r{}{{fill:{}}}", i, fill_of(static_cast<Role>(i)));
  }
  out += "</style>\n";
  out += fmt::format(R"(<text x="0" y="16" font-size="14">{}</text>)" "\n", xml_escape(title));
  out += fmt::format(R"(<text x="0" y="32">{} blocks of {}; {} block{} per cell, {} cells a row</text>)"
                     "\n",
                     blocks, roles.volume_blocks, per_cell, per_cell == 1 ? "" : "s", columns);
  append_cells(out, roles, per_cell, cells);
  append_legend(out, roles, grid_width + 20);
  out += "</svg>\n";
  return out;
}

}  // namespace tamblet::map
