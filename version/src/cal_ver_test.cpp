/*
 * Pins the text, decimal and packed forms of CalVer, its order, and the VersionTriple parser
 * beneath it. Most tests compare literal inputs with literal results, and the table-driven ones
 * stream the input text so that a failure names its case. The release number is also written out
 * here, so these expectations must change together with getKaltraVersion.
 */
#include "version/src/cal_ver.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/exception/get_error_info.hpp>
#include <boost/lexical_cast.hpp>

#include "core/exception.h"

namespace vornak {
namespace {

// A fourth dot moves the text to the triple parser, so "26.11.0.336.7" loses its 336 and has build
// 0.
TEST(CalVerTest, ParsesBuildOnlyAfterExactlyThreeDots) {
  struct Case {
    std::string text;
    CalVer expected;
  };
  // clang-format off
  const std::vector<Case> cases{
      {"26.11.0.336", {26, 11, 0, 336}},
      {"26.11.0", {26, 11, 0, 0}},
      {"26.11", {26, 11, 0, 0}},
      {"26.11.0.336.7", {26, 11, 0, 0}},
      {"a.b.c.5", {0, 0, 0, 5}},
      {"", {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(CalVer(c.text), c.expected) << c.text;
  }
}

TEST(CalVerTest, MalformedBuildNumberIsReported) {
  for (const std::string text : {"26.11.0.x", "26.11.0.", "26.11.0. 1"}) {
    // The braces matter: as a statement, CalVer(text) would declare a new default-constructed
    // variable named text, and nothing would be parsed or thrown.
    EXPECT_THROW(CalVer{text}, boost::bad_lexical_cast) << text;
  }
}

TEST(CalVerTest, TextFormLeavesOutTheBuild) {
  const CalVer version(26, 11, 0, 336);
  EXPECT_EQ(toString(version), "26.11.0");
  std::ostringstream out;
  out << version;
  EXPECT_EQ(out.str(), "26.11.0");
}

TEST(CalVerTest, OrderIsLexicographicIncludingBuild) {
  EXPECT_LT(CalVer(26, 11, 0, 5), CalVer(26, 11, 0, 6));
  // Years compare as numbers; as text, "26" would sort before "9".
  EXPECT_LT(CalVer(9, 12, 0, 0), CalVer(26, 1, 0, 0));
  EXPECT_FALSE(CalVer(26, 1, 0, 0) < CalVer(26, 1, 0, 0));
  EXPECT_NE(CalVer(26, 1, 0, 1), CalVer(26, 1, 0, 0));
}

TEST(CalVerTest, NotSetOnlyWhenAllFourAreZero) {
  EXPECT_FALSE(isSet(CalVer()));
  EXPECT_TRUE(isSet(CalVer(0, 0, 0, 1)));
  EXPECT_TRUE(isSet(CalVer(26, 0, 0, 0)));
}

TEST(CalVerTest, DecimalAndBinaryFormsRoundTrip) {
  const CalVer version(26, 11, 0, 336);
  EXPECT_EQ(asDecimal(version), 261100336u);
  EXPECT_EQ(fromDecimal(asDecimal(version)), version);
  EXPECT_EQ(asBinary(version), 0x1A0B0150u);
  EXPECT_EQ(fromBinary(asBinary(version)), version);
  // Both sides are 261322345: 2026 is cut to 26, patch 12 to 2 and build 12345 to 2345. Month 13
  // stays, since months are not checked against the calendar.
  EXPECT_EQ(asDecimal(CalVer(2026, 13, 12, 12345)), asDecimal(CalVer(26, 13, 2, 2345)));
  // All bits set gives the largest value each packed field can hold.
  EXPECT_EQ(fromBinary(0xFFFFFFFF), CalVer(255, 255, 15, 4095));
}

TEST(CalVerTest, DecimalTextReadsTheLeadingNumber) {
  EXPECT_EQ(fromDecimal(std::string()), CalVer());
  // Needs a 64-bit unsigned long; with 32 bits std::stoul would go out of range and fromDecimal
  // would throw.
  EXPECT_EQ(fromDecimal(std::string("4294967297")), CalVer(0, 0, 0, 1));  // 2^32 + 1 keeps its low bits
  EXPECT_EQ(fromDecimal(std::string(" 261100336xyz")), CalVer(26, 11, 0, 336));
}

TEST(CalVerTest, DecimalTextWithoutNumberThrowsWithItsThrowSite) {
  // The first text has no number and the second is too large for unsigned long; both must end in
  // the same message and code.
  for (const std::string text : {"abc", "99999999999999999999999"}) {
    try {
      fromDecimal(text);
      ADD_FAILURE() << "no exception for " << text;
    } catch (const Exception& error) {
      EXPECT_EQ(std::string(error.what()), "Invalid revision '" + text + "'.");
      EXPECT_EQ(error.code().value(), 0x8000);
      const auto* file = boost::get_error_info<boost::throw_file>(error);
      // Fatal on null, because the next line dereferences the pointer.
      ASSERT_NE(file, nullptr);
      EXPECT_NE(std::string(*file).find("version/src/cal_ver"), std::string::npos);
    }
  }
}

// A single unreadable number among the first three clears the whole triple, as "1.2.x" shows, and
// a leading blank counts as unreadable.
TEST(VersionTripleTest, UnreadableTextReadsAsNotSet) {
  struct Case {
    std::string text;
    VersionTriple expected;
  };
  // clang-format off
  const std::vector<Case> cases{
      {"7", {7, 0, 0}},
      {"1.2", {1, 2, 0}},
      {"1.2.3.4", {1, 2, 3}},
      {"1..2", {0, 0, 0}},
      {"v1.2.3", {0, 0, 0}},
      {" 1.2.3", {0, 0, 0}},
      {"", {0, 0, 0}},
      {"1.2.x", {0, 0, 0}},
      {"1.2.3.x", {1, 2, 3}},  // parts after the third are not read
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(extractVersionTriple(c.text), c.expected) << c.text;
  }
  EXPECT_FALSE(isSet(VersionTriple{}));
  EXPECT_EQ(toString(VersionTriple{1, 22, 333}), "1.22.333");
}

TEST(KaltraVersionTest, VersionWithCommitHashNamesBuildAndRevision) {
  EXPECT_EQ(getKaltraVersion(), CalVer(26, 11, 0, 336));
  const std::string commit = KaltraVersion::commitHash;
  ASSERT_EQ(commit.size(), 40u);
  EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The hash part is built from commitHash itself, so a new revision needs no edit here.
  EXPECT_EQ(getKaltraVersionWithCommitHash(), "26.11.0.336 (" + commit.substr(0, 12) + ")");
}

}  // namespace
}  // namespace vornak
