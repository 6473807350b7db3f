/*
 * Checks that tags keep wrapper types apart while comparison, hashing, streaming and formatting
 * follow the wrapped value. The type rules are static_assert checks, so breaking one stops the
 * build; the other tests compare results at run time.
 */
#include "core/typed_value.h"

#include <cstdint>
#include <map>
#include <sstream>
#include <type_traits>
#include <unordered_set>

#include <gtest/gtest.h>

namespace vornak {
namespace {

struct FirstTag {};
struct SecondTag {};
struct FlagTag {};
using FirstId = TypedValue<std::uint64_t, FirstTag>;
using SecondId = TypedValue<std::uint64_t, SecondTag>;
using Flag = TypedValue<bool, FlagTag>;

TEST(TypedValueTest, InstancesWithDifferentTagsAreDistinctTypes) {
  static_assert(!std::is_same_v<FirstId, SecondId>);
  static_assert(!std::is_convertible_v<FirstId, SecondId>);
  static_assert(!std::is_convertible_v<std::uint64_t, FirstId>, "construction from T is explicit");
  static_assert(sizeof(FirstId) == sizeof(std::uint64_t), "holds the value and nothing else");
}

TEST(TypedValueTest, IdsCompareAndHashAsTheirNumbers) {
  EXPECT_EQ(FirstId(7), FirstId(7));
  EXPECT_NE(FirstId(7), FirstId(8));
  EXPECT_LT(FirstId(7), FirstId(8));
  EXPECT_EQ(std::hash<FirstId>{}(FirstId(42)), std::hash<std::uint64_t>{}(42));

  std::unordered_set<FirstId> hashed{FirstId(1), FirstId(2)};
  EXPECT_TRUE(hashed.contains(FirstId(2)));
  std::map<FirstId, int> ordered{{FirstId(9), 0}, {FirstId(3), 0}};
  EXPECT_EQ(ordered.begin()->first.value(), 3u);
}

TEST(TypedValueTest, StreamsExactlyAsTheValue) {
  std::ostringstream out;
  // boolalpha is set between the two flags, so the first prints as 1 and the second as a word: the
  // stream's own settings reach the wrapped bool.
  out << FirstId(12) << ' ' << Flag(true) << ' ' << std::boolalpha << Flag(false) << ' '
      << NodePath("/dev1/a");
  EXPECT_EQ(out.str(), "12 1 false /dev1/a");
}

TEST(TypedValueTest, PathFormatsAsItsTextWithStringFormatSpecs) {
  const NodePath path("/dev1234/demods/0");
  EXPECT_EQ(fmt::format("{}", path), "/dev1234/demods/0");
  EXPECT_EQ(fmt::format("[{:>20}]", path), "[   /dev1234/demods/0]");
  // Precision 4 cuts the path to "/dev"; width 9 then leaves five fill characters, two on the left
  // and three on the right.
  EXPECT_EQ(fmt::format("[{:*^9.4}]", path), "[**/dev***]");
  // The nested fields take width 6 and precision 2 from the arguments, giving "/d" and four
  // blanks.
  EXPECT_EQ(fmt::format("[{:{}.{}}]", path, 6, 2), "[/d    ]");
  EXPECT_EQ(fmt::format("{}", FirstId(5)), "5");
}

}  // namespace
}  // namespace vornak
