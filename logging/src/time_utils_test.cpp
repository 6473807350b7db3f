/*
 * Pins down the edge behaviour of the time helpers: unit switching, tolerant comparison, wrapping
 * timestamp arithmetic and date formatting. Mostly table-driven, with the inputs streamed into the
 * failure message so that a broken row can be identified. The cases share no fixture, but the last
 * one changes the time zone of the whole process.
 */
#include "logging/src/time_utils.h"

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <limits>
#include <sstream>

namespace vornak {
namespace {

using std::chrono::milliseconds;

TEST(HigherRep, SwitchesToSecondsAtOneSecondInMagnitude) {
  struct Case {
    long long ms;
    bool staysMilliseconds;
    const char* text;
  };
  // Both signs switch at a magnitude of 1000 ms. 1234567 ms is 1234.567 s, which six significant
  // digits round to "1234.57s".
  const Case cases[] = {
      {999, true, "999ms"},  {1000, false, "1s"},          {-999, true, "-999ms"}, {-1000, false, "-1s"},
      {1500, false, "1.5s"}, {1234567, false, "1234.57s"}, {0, true, "0ms"},
  };
  for (const auto& c : cases) {
    const auto rep = toHigherRep(milliseconds(c.ms));
    EXPECT_EQ(std::holds_alternative<milliseconds>(rep), c.staysMilliseconds) << c.ms;
    EXPECT_EQ(toString(rep), c.text) << c.ms;
  }
  // The lowest value has no positive counterpart in two's complement, so a magnitude test that
  // simply negates it would overflow.
  const auto lowest = toHigherRep(milliseconds(std::numeric_limits<long long>::min()));
  EXPECT_TRUE(std::holds_alternative<std::chrono::duration<double>>(lowest));
}

TEST(HigherRep, StreamingHonoursTheTargetStreamsFormat) {
  std::ostringstream out;
  // The fixed format and precision stay set on the stream: 1.5 gains a digit, while the integer
  // count 12 is unaffected.
  out << std::fixed << std::setprecision(2) << toHigherRep(milliseconds(1500)) << ' '
      << toHigherRep(milliseconds(12));
  EXPECT_EQ(out.str(), "1.50s 12ms");
}

TEST(AlmostEqual, DoublesWithinOneEpsilon) {
  constexpr double eps = std::numeric_limits<double>::epsilon();
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double a, b;
    bool expected;
  };
  // A gap of exactly one epsilon still counts as equal. Infinities need care because inf - inf is
  // NaN and a tolerance scaled by inf would accept 1e308; the subnormal 1e-320 must match zero
  // although their relative difference is large.
  const Case cases[] = {
      {1.0, 1.0 + eps, true}, {1.0, 1.0 + 3 * eps, false}, {0.0, -0.0, true},   {1.0, -1.0, false},
      {inf, inf, true},       {inf, -inf, false},          {inf, 1e308, false}, {nan, nan, false},
      {nan, 1.0, false},      {0.0, 1e-320, true},         {0.0, 1.0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(almostEqual(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(AlmostEqual, DurationsCloserThanOneNanosecond) {
  using seconds = std::chrono::duration<double>;
  EXPECT_TRUE(almostEqual(seconds(0.0), seconds(1e-10)));
  // The bound is exclusive: a gap of exactly one nanosecond is already a difference.
  EXPECT_FALSE(almostEqual(seconds(0.0), seconds(1e-9)));
  EXPECT_FALSE(almostEqual(seconds(std::numeric_limits<double>::quiet_NaN()), seconds(0.0)));
  EXPECT_TRUE(equal(seconds(0.0), seconds(-0.0)));
  EXPECT_FALSE(equal(seconds(std::numeric_limits<double>::quiet_NaN()),
                     seconds(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_TRUE(floatEqual(0.0F, -0.0F));
}

TEST(Timestamps, DifferencesWrapAndReadAsSigned) {
  EXPECT_EQ(deltaTimestamp(50, 100), 50U);
  // The start comes first, so 50 - 100 wraps to 2^64 - 50, which reads as -50 once cast to signed.
  EXPECT_EQ(static_cast<std::int64_t>(deltaTime(100, 50)), -50);
  EXPECT_DOUBLE_EQ(deltaTimestampToSeconds(100, 50, 10.0), -5.0);
  EXPECT_DOUBLE_EQ(deltaTimestampToSeconds(0, 3, 4.0), 0.75);
}

TEST(Timestamps, DoubleCastsTruncateAndOutOfRangeSumsGiveZero) {
  struct Case {
    double offset;
    std::uint64_t reference;
    std::uint64_t expected;
  };
  // Offsets truncate toward zero, so -2.9 moves 10 to 8, not 7. A negative sum gives 0, as does
  // one reaching 2^60. The 2^60 - 1 row also needs integer addition, since a double would round it
  // to 2^60.
  const Case cases[] = {
      {2.5, 10, 12},
      {-20.0, 10, 0},
      {-2.9, 10, 8},
      {0.0, (std::uint64_t{1} << 60) - 1, (std::uint64_t{1} << 60) - 1},
      {1.0, (std::uint64_t{1} << 60) - 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(castDoubleTimestampReferenced(c.offset, c.reference), c.expected)
        << c.offset << "+" << c.reference;
  }
  // Without a reference, -1.5 truncates to -1 and wraps to the maximum, whereas 1e30 saturates at
  // the signed maximum.
  EXPECT_EQ(castDoubleTimestamp(-1.5), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(castDoubleTimestamp(std::numeric_limits<double>::quiet_NaN()), 0U);
  EXPECT_EQ(castDoubleTimestamp(1e30), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

TEST(Timestamps, TimestampIsTheSystemClockInSeconds) {
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  const auto now = timestamp();
  EXPECT_GE(now, before);
  // Allows for the clock ticking over between the two reads.
  EXPECT_LE(now, before + 1);
}

TEST(FormatTime, PatternsAndSpecialValues) {
  const boost::posix_time::ptime t(boost::gregorian::date(2024, 1, 31),
                                   boost::posix_time::time_duration(23, 59, 59));
  EXPECT_EQ(formatTime(t, true), "20240131_235959");
  EXPECT_EQ(formatTime(t, false), "2024/01/31 23:59:59");
  EXPECT_EQ(formatTime(t, std::string("%Y-%m-%dT%H:%M:%S.%f")), "2024-01-31T23:59:59.000000");
  // Special values print their own names whatever the pattern.
  EXPECT_EQ(formatTime(boost::posix_time::ptime(boost::posix_time::not_a_date_time), "%Y"),
            "not-a-date-time");
  EXPECT_EQ(formatTime(boost::posix_time::ptime(boost::posix_time::pos_infin), true), "+infinity");
}

TEST(FormatTime, UnixTimeInUtcAndLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(formatTime(0L, false, false), "1970/01/01 00:00:00");
  EXPECT_EQ(formatTime(0L, true, true), "19700101_000000");
  setenv("TZ", "EST5", 1);
  // Makes the C library reread TZ, which local-time conversion may otherwise have cached.
  tzset();
  // EST5 lies five hours behind UTC, so the epoch falls at 19:00 on the previous day; only the
  // last argument selects local time.
  EXPECT_EQ(formatTime(0L, false, true), "1969/12/31 19:00:00");
  EXPECT_EQ(formatTime(0L, false, false), "1970/01/01 00:00:00");
}

}  // namespace
}  // namespace vornak
