/*
 * Checks the conversions at their edges: null pointers, buffers that are too small or empty, and
 * bytes without a NUL.
 */
#include "core/c_string_conv.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vornak {
namespace {

TEST(CStringConvTest, NullPointerGivesEmptyString) {
  EXPECT_EQ(toCheckedString(nullptr), "");
  EXPECT_EQ(toCheckedString("ab"), "ab");
}

TEST(CStringConvTest, RawByteArrayGetsTextCutToFitAndTerminated) {
  struct Case {
    std::string text;
    std::size_t bufferSize;
    bool fits;
    // The expected values are built with an explicit length, since a string made from a literal
    // alone would stop at the first NUL.
    std::string written;  // the buffer's bytes after the call, NULs included
  };
  // clang-format off
  const std::vector<Case> cases{
      {"abc", 4, true, std::string("abc\0", 4)},
      {"abcd", 4, false, std::string("abc\0", 4)},
      {"", 1, false, std::string("\0", 1)},
      {"x", 1, false, std::string("\0", 1)},
      {"", 2, true, std::string("\0#", 2)},
      {"abc", 0, false, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The filler makes untouched bytes visible: empty text in two bytes must leave "\0#", so only
    // the terminator was written.
    std::vector<unsigned char> buffer(c.bufferSize, '#');
    EXPECT_EQ(toRawByteArray(c.text, buffer), c.fits) << c.text << " into " << c.bufferSize;
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), c.written) << c.text << " into " << c.bufferSize;
  }
}

TEST(CStringConvTest, RawByteArrayReadsUpToFirstNul) {
  const std::array<unsigned char, 4> withNul{'a', 'b', '\0', 'c'};
  EXPECT_EQ(fromRawByteArray(withNul), "ab");
  const std::array<unsigned char, 2> withoutNul{'x', 'y'};
  EXPECT_EQ(fromRawByteArray(withoutNul), "xy");
  // An empty span has no NUL to find and must give an empty view.
  EXPECT_EQ(fromRawByteArray({}), "");
}

}  // namespace
}  // namespace vornak
