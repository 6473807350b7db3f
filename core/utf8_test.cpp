#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vornak::utf8 {
namespace {

TEST(Utf8, wellFormedTextIsWhatAStrictDecoderAccepts) {
  struct Case {
    std::string_view text;
    bool wellFormed;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {""sv, true},
      {"plain"sv, true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"sv, true},
      {"a\0b"sv, true},
      {"\xff"sv, false},
      {"\x80"sv, false},              // a continuation byte without a lead
      {"\xe2\x82"sv, false},          // cut short
      {"\xc0\xaf"sv, false},          // overlong
      {"\xed\xa0\x80"sv, false},      // an encoded surrogate
      {"\xf4\x90\x80\x80"sv, false},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(isWellFormed(c.text), c.wellFormed);
  }
}

}  // namespace
}  // namespace vornak::utf8
