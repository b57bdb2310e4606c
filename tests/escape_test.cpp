// Escaping of names and texts from an image for line-based output.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/cli/escape.hpp"

namespace {

TEST(EscapeText, ControlCharactersAndInvalidBytesAreEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain name.txt", "plain name.txt"},
      {"", ""},
      {"a\nb", "a\\nb"},
      {"\a\b\t\v\f\r", "\\a\\b\\t\\v\\f\\r"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0x", 5), "nul\\000x"},
      {"\x1b[31mred", "\\033[31mred"},
      {"del\x7f", "del\\177"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"csi\xc2\x9b", "csi\\302\\233"},   // C1 control U+009B
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},   // U+00A0 is printable
      {"bad\xff", "bad\\377"},
      {"cut\xe2\x82", "cut\\342\\202"},   // truncated sequence
      {"\xed\xa0\x80", "\\355\\240\\200"}, // surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(tamblet::escape_text(c.in), c.out) << c.out;
}

}  // namespace
