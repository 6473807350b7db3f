/*
 * Converts durations and points in time to text and does arithmetic on 64-bit ticks. Duration text
 * is produced by the stream operator, which `toString` calls, and the `formatTime` overloads all
 * end in the one that takes a C string pattern. Tick differences rely on unsigned wraparound, so a
 * later value below the earlier one yields a negative number once read as signed.
 */
#include "logging/src/time_utils.h"

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_io.hpp>
#include <boost/math/special_functions/relative_difference.hpp>

#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>

namespace vornak {

HigherRepDuration toHigherRep(std::chrono::milliseconds duration) {
  const auto count = duration.count();
  // Two comparisons avoid taking the absolute value, which overflows for the most negative count.
  // So -999 stays in milliseconds and -1000 becomes -1.0 s.
  if (count > -1000 && count < 1000) {
    return duration;
  }
  return std::chrono::duration<double>(static_cast<double>(count) / 1000.0);
}

}  // namespace vornak

namespace std {
std::ostream& operator<<(std::ostream& stream, const vornak::HigherRepDuration& duration) {
  // Number and unit are joined first, so a field width set on `stream` pads "1.5s" as a whole and
  // not just the number.
  std::ostringstream text;
  text.flags(stream.flags());
  text.imbue(stream.getloc());
  text.precision(stream.precision());
  std::visit(
      [&text](const auto& held) {
        using Held = std::decay_t<decltype(held)>;
        text << held.count() << (std::is_same_v<Held, std::chrono::milliseconds> ? "ms" : "s");
      },
      duration);
  return stream << text.str();
}
}  // namespace std

namespace vornak {

std::string toString(const HigherRepDuration& duration) {
  std::ostringstream text;
  text << duration;
  return text.str();
}

bool floatEqual(float a, float b) {
  return a == b;
}
bool floatEqual(double a, double b) {
  return a == b;
}

bool almostEqual(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) {
    return false;
  }
  // The difference is measured in machine epsilons: 1.0 and the next double above it are exactly 1
  // apart and still count as equal.
  return boost::math::epsilon_difference(a, b) <= 1.0;
}

bool equal(std::chrono::duration<double> a, std::chrono::duration<double> b) {
  return floatEqual(a.count(), b.count());
}

bool almostEqual(std::chrono::duration<double> a, std::chrono::duration<double> b) {
  // A NaN makes the comparison false by itself.
  return std::fabs(a.count() - b.count()) < 1e-9;
}

std::uint64_t timestamp() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count());
}

std::uint64_t deltaTimestamp(std::uint64_t earlier, std::uint64_t later) {
  return later - earlier;
}
std::uint64_t deltaTime(std::uint64_t earlier, std::uint64_t later) {
  return deltaTimestamp(earlier, later);
}

double deltaTimestampToSeconds(std::uint64_t earlier, std::uint64_t later, double frequency) {
  const double reciprocal = 1.0 / frequency;
  // The signed cast must come before the conversion to double: from 5 to 3 the difference wraps to
  // 2^64 - 2, which reads as -2 and at frequency 1000 gives -0.002.
  return static_cast<double>(static_cast<std::int64_t>(later - earlier)) * reciprocal;
}

std::uint64_t castDoubleTimestamp(double value) {
  // 2^63 is exactly representable; every double below it and at or above -2^63 converts.
  constexpr double limit = 9223372036854775808.0;
  std::int64_t truncated = 0;
  // Converting an out-of-range double to an integer is undefined behaviour, so the bounds are
  // tested before the cast. NaN fails both comparisons and keeps the initial 0.
  if (value >= limit) {
    truncated = std::numeric_limits<std::int64_t>::max();
  } else if (value < -limit) {
    truncated = std::numeric_limits<std::int64_t>::min();
  } else if (!std::isnan(value)) {
    truncated = static_cast<std::int64_t>(value);
  }
  return static_cast<std::uint64_t>(truncated);
}

std::uint64_t castDoubleTimestampReferenced(double offset, std::uint64_t reference) {
  // Wraparound performs the subtraction for negative offsets: -3.7 truncates to -3, and with
  // reference 10 the sum is 7. An offset of -11 wraps to 2^64 - 1, which the limit below turns
  // into 0.
  const std::uint64_t sum = reference + castDoubleTimestamp(offset);
  return sum >= (std::uint64_t{1} << 60) ? 0 : sum;
}

std::string formatTime(const boost::posix_time::ptime& time, const char* pattern) {
  // The locale owns the facet.
  std::locale locale(std::cout.getloc(), new boost::posix_time::time_facet(pattern));
  std::ostringstream text;
  // Only this temporary stream gets the facet; std::cout keeps its own locale.
  text.imbue(locale);
  text << time;
  return text.str();
}

std::string formatTime(const boost::posix_time::ptime& time, const std::string& pattern) {
  return formatTime(time, pattern.c_str());
}

std::string formatTime(const boost::posix_time::ptime& time, bool fileNameForm) {
  return formatTime(time, fileNameForm ? "%Y%m%d_%H%M%S" : "%Y/%m/%d %H:%M:%S");
}

std::string formatTime(long unixTime, bool fileNameForm, bool local) {
  // The value is in UTC at this point, and the patterns print no zone, so local conversion has to
  // happen before formatting. Without it, 0 prints as 1970/01/01 00:00:00.
  auto time = boost::posix_time::from_time_t(static_cast<std::time_t>(unixTime));
  if (local) {
    time = boost::date_time::c_local_adjustor<boost::posix_time::ptime>::utc_to_local(time);
  }
  return formatTime(time, fileNameForm);
}

}  // namespace vornak
