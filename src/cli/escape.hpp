#pragma once
// Names and texts from an image shown on a terminal or in a line-based
// listing, escaped the way `ls -b` does so that no name can forge a line or
// drive the terminal.

#include <string>
#include <string_view>

namespace tamblet {

// `text` with every byte that is not part of a printable UTF-8 character
// escaped: a backslash as "\\", BEL, BS, TAB, LF, VT, FF and CR as "\a", "\b",
// "\t", "\n", "\v", "\f", "\r", and every other control character (C0, DEL,
// and the C1 range U+0080 to U+009F) and every byte of invalid UTF-8 as a
// backslash and three octal digits per byte ("\033"). Printable text,
// non-ASCII characters included, is kept as it is.
std::string escape_text(std::string_view text);

}  // namespace tamblet
