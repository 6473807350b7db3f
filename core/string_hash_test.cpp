/*
 * Checks that the hash depends on the characters alone, and that a map using it can be searched
 * without a std::string key.
 */
#include "core/string_hash.h"

#include <string>
#include <string_view>
#include <unordered_map>

#include <gtest/gtest.h>

namespace vornak {
namespace {

TEST(StringHashTest, AllCarriersOfOneTextHashAlikeAsTheStandardHash) {
  const std::string text = "channel";
  const auto expected = std::hash<std::string_view>{}(text);
  EXPECT_EQ(StringHash{}(text.c_str()), expected);
  EXPECT_EQ(StringHash{}(std::string_view(text)), expected);
  EXPECT_EQ(StringHash{}(text), expected);
}

TEST(StringHashTest, MapFindsEntriesByStringViewAndCString) {
  std::unordered_map<std::string, int, StringHash, std::equal_to<>> map{{"a", 1}, {"bc", 2}};
  const std::string_view key = "xbcx";
  // The view covers "bc" inside "xbcx" with no terminator after it, so the lookup must respect the
  // view's length.
  EXPECT_EQ(map.find(key.substr(1, 2))->second, 2);
  EXPECT_EQ(map.find("a")->second, 1);
  EXPECT_EQ(map.find(std::string_view("zz")), map.end());
}

}  // namespace
}  // namespace vornak
