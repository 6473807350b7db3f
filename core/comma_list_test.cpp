#include "core/comma_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vornak {
namespace {

TEST(CommaListTest, ItemIsFoundAmongTrimmedPiecesIgnoringCase) {
  struct Case {
    std::string list;
    std::string item;
    bool found;
  };
  // clang-format off
  const std::vector<Case> cases{
      {"a, b ,c", "b", true},
      {"A,B", "b", true},
      {"a,b", " b", false},  // the item is not trimmed
      {"a,,b", "", false},   // empty pieces are dropped
      {"a, ,b", "", true},   // a blank piece trims to the empty text
      {"", "", false},
      {"", "a", false},
      {"abc", "ab", false},
      {",x,", "X", true},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(isInList(c.list, c.item), c.found) << '"' << c.list << "\" / \"" << c.item << '"';
  }
}

}  // namespace
}  // namespace vornak
