#pragma once
// Durations as short text, floating-point and duration comparison, 64-bit tick timestamps and the
// formatting of points in time. Pure functions: callable from any thread.

#include <boost/date_time/posix_time/ptime.hpp>

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <variant>

namespace vornak {

// Milliseconds below one second in magnitude, seconds otherwise.
using HigherRepDuration = std::variant<std::chrono::milliseconds, std::chrono::duration<double>>;

// 999 ms stays milliseconds; 1000 ms becomes 1.0 s (so does the most negative count).
HigherRepDuration toHigherRep(std::chrono::milliseconds duration);

}  // namespace vornak

namespace std {
// Writes the held duration with its unit, "ms" or "s", honouring the stream's flags, locale and
// precision: 999ms, 1s, 1.5s, 1234.57s. Declared here so that lookup finds it for the standard types.
std::ostream& operator<<(std::ostream& stream, const vornak::HigherRepDuration& duration);
}  // namespace std

namespace vornak {

// What `operator<<` writes on a fresh stream.
std::string toString(const HigherRepDuration& duration);

// IEEE equality: NaN equals nothing, +0 equals -0.
bool floatEqual(float a, float b);
bool floatEqual(double a, double b);
// Relative difference at most one machine epsilon; NaN is never almost equal, infinities only to
// themselves.
bool almostEqual(double a, double b);

bool equal(std::chrono::duration<double> a, std::chrono::duration<double> b);
// Closer than 1e-9 seconds (strictly); false when either is NaN.
bool almostEqual(std::chrono::duration<double> a, std::chrono::duration<double> b);

// The system clock in whole seconds since the Unix epoch.
std::uint64_t timestamp();
// `later - earlier` modulo 2^64; callers read the result as signed.
std::uint64_t deltaTimestamp(std::uint64_t earlier, std::uint64_t later);
std::uint64_t deltaTime(std::uint64_t earlier, std::uint64_t later);
// The signed tick difference times 1/`frequency` (ticks per second).
double deltaTimestampToSeconds(std::uint64_t earlier, std::uint64_t later, double frequency);
// Truncated toward zero to a signed 64-bit value and taken as unsigned; NaN gives 0 and values
// beyond the signed range saturate.
std::uint64_t castDoubleTimestamp(double value);
// `reference` plus the truncated offset; a sum of 2^60 or more (every sum below zero included)
// gives 0.
std::uint64_t castDoubleTimestampReferenced(double offset, std::uint64_t reference);

// A point in time written with a Boost time-facet pattern in the locale of std::cout; special values
// print as "not-a-date-time", "-infinity", "+infinity".
std::string formatTime(const boost::posix_time::ptime& time, const char* pattern);
std::string formatTime(const boost::posix_time::ptime& time, const std::string& pattern);
// "%Y%m%d_%H%M%S" for file names, "%Y/%m/%d %H:%M:%S" otherwise.
std::string formatTime(const boost::posix_time::ptime& time, bool fileNameForm);
// A Unix time in seconds, converted to local time first when `local` is true (which throws when the
// C library cannot convert it).
std::string formatTime(long unixTime, bool fileNameForm, bool local);

}  // namespace vornak
