/*
 * Checks which texts SemVer accepts, how it reports the ones it refuses, and how parsed versions
 * compare and print. Refusals come in two kinds with separate codes: text that does not have the
 * form of a version, and well-formed text with a number too large to store.
 */
#include "version/src/sem_ver.h"

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/exception.h"

namespace vornak {
namespace {

struct ParsedCase {
  std::string text;
  std::uint64_t major;
  std::uint64_t minor;
  std::uint64_t patch;
};

TEST(SemVerTest, ParsesVersionsAndDropsPreReleaseAndBuild) {
  // clang-format off
  const std::vector<ParsedCase> cases{
      {"1.17.0", 1, 17, 0},
      {" 1.17.0 ", 1, 17, 0},
      {"\t3.0.1\n", 3, 0, 1},
      {"1.2.3-rc.1+build.5", 1, 2, 3},
      {"0.0.4-alpha-1", 0, 0, 4},
      {"10.20.30+meta", 10, 20, 30},
      {"9223372036854775807.0.0", 9223372036854775807ULL, 0, 0},
      {"", 0, 0, 0},
      {"   ", 0, 0, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    const SemVer version(c.text);
    EXPECT_EQ(version.major(), c.major) << c.text;
    EXPECT_EQ(version.minor(), c.minor) << c.text;
    EXPECT_EQ(version.patch(), c.patch) << c.text;
  }
}

TEST(SemVerTest, RefusesAnythingButAWholeVersion) {
  // The message quotes the text as given, before trimming, with control characters as escapes.
  const std::pair<std::string, std::string> cases[] = {
      {"1.2", "1.2"},
      {"01.2.3", "01.2.3"},
      {"1.2.3.4", "1.2.3.4"},
      {"v1.2.3", "v1.2.3"},
      {"1.2.3-", "1.2.3-"},
      {"1.2.3-01", "1.2.3-01"},
      {"1.2.3\nabc", "1.2.3\\nabc"},
      {"abc\n1.2.3", "abc\\n1.2.3"},
      {"1.2.3\n4.5.6", "1.2.3\\n4.5.6"},
      {" 1.2 ", " 1.2 "},
      {"\x1b[2J1.0.0", "\\x1b[2J1.0.0"},
  };
  for (const auto& [text, quoted] : cases) {
    try {
      SemVer version(text);
      // PrintToString shows control characters as escapes, which keeps the failure message
      // readable for the inputs with line breaks.
      ADD_FAILURE() << "accepted " << testing::PrintToString(text);
    } catch (const Exception& error) {
      EXPECT_EQ(std::string(error.what()), "Invalid version expression: '" + quoted + "'.");
      EXPECT_EQ(error.code().value(), 0x8000);
    }
  }
}

TEST(SemVerTest, NumbersUseTheUnsignedRangeAndLongerOnesAreInvalidArguments) {
  // The largest 64-bit value, 2^64 - 1, is still accepted; the second text below is one higher and
  // must fail.
  EXPECT_EQ(SemVer("18446744073709551615.0.1").major(), UINT64_MAX);
  // Puts the oversized number in the major, minor and patch place in turn, as each is converted
  // separately.
  for (const std::string text :
       {"99999999999999999999.1.0", "1.18446744073709551616.0", "1.0.99999999999999999999-rc"}) {
    try {
      SemVer version(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const Exception& error) {
      EXPECT_EQ(std::string(error.what()),
                "Invalid version expression: '" + text + "'. A number is beyond 64 bits.");
      EXPECT_EQ(error.code().value(), 0x801F);
    }
  }
}

TEST(SemVerTest, OrdersAndPrintsByItsThreeNumbers) {
  // Compared as text, "1.10.0" would come before "1.9.9".
  EXPECT_LT(SemVer("1.9.9"), SemVer("1.10.0"));
  EXPECT_LT(SemVer("1.2.3"), SemVer("1.2.4"));
  EXPECT_FALSE(SemVer("2.0.0") < SemVer("1.99.99"));
  // Parsing drops both suffixes, so a pre-release equals its release instead of sorting before it.
  EXPECT_EQ(SemVer("1.2.3-rc"), SemVer("1.2.3+x"));

  std::ostringstream out;
  out << SemVer("4.5.6");
  EXPECT_EQ(out.str(), "4.5.6");
  EXPECT_EQ(toString(SemVer("1.17.0")), "1.17.0");
  EXPECT_FALSE(isSet(SemVer()));
  // A written "0.0.0" cannot be told apart from a version that was never set.
  EXPECT_FALSE(isSet(SemVer("0.0.0")));
  EXPECT_TRUE(isSet(SemVer("0.0.1")));
}

}  // namespace
}  // namespace vornak
