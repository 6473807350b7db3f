/*
 * Converts release versions between text, a nine-digit decimal number, a packed 32-bit word and
 * CalVer. Text goes through extractVersionTriple for the first three numbers, while the CalVer
 * constructor reads the build itself. The two numeric forms cut each field to a fixed width, so
 * they give back the same version only when its fields fit.
 */
#include "version/src/cal_ver.h"

#include <algorithm>
#include <exception>
#include <source_location>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>

#include "core/exception.h"
#include "vornak/build_info.h"

namespace vornak {

const char* const KaltraVersion::commitHash = build::commitHash;

VersionTriple extractVersionTriple(const std::string& text) {
  std::vector<std::string> parts;
  // Empty text still yields one empty part, whose cast fails, so it ends as 0.0.0 too.
  boost::split(parts, text, boost::is_any_of("."));
  VersionTriple triple{};
  try {
    for (std::size_t i = 0; i < std::min(parts.size(), triple.size()); ++i) {
      triple[i] = boost::lexical_cast<std::uint64_t>(parts[i]);
    }
  } catch (const boost::bad_lexical_cast&) {
    // Drops the numbers already stored, so "1.2.x" gives 0.0.0 and not 1.2.0.
    return {};
  }
  return triple;
}

std::string toString(const VersionTriple& triple) {
  return fmt::format("{}.{}.{}", triple[0], triple[1], triple[2]);
}

bool isSet(const VersionTriple& triple) {
  return std::any_of(triple.begin(), triple.end(), [](std::uint64_t number) { return number != 0; });
}

CalVer::CalVer(const std::string& text) {
  if (std::count(text.begin(), text.end(), '.') != 3) {
    triple_ = extractVersionTriple(text);
    return;
  }
  const auto lastDot = text.rfind('.');
  triple_ = extractVersionTriple(text.substr(0, lastDot));
  // Outside any try block, so a bad build reaches the caller, unlike a bad triple: "a.b.c.5"
  // becomes 0.0.0 with build 5.
  build_ = boost::lexical_cast<std::uint64_t>(text.substr(lastDot + 1));
}

bool operator<(const CalVer& left, const CalVer& right) noexcept {
  return std::tie(left.triple_, left.build_) < std::tie(right.triple_, right.build_);
}

bool isSet(const CalVer& version) {
  return isSet(version.triple()) || version.build() != 0;
}

std::string toString(const CalVer& version) {
  return toString(version.triple());
}

std::ostream& operator<<(std::ostream& out, const CalVer& version) {
  return out << toString(version);
}

std::uint32_t asDecimal(const CalVer& version) {
  // 26.11.0 build 336 gives 260000000 + 1100000 + 0 + 336 = 261100336. The largest result is
  // 999999999, which fits 32 bits.
  return static_cast<std::uint32_t>((version.year() % 100) * 10000000 + (version.month() % 100) * 100000 +
                                    (version.patch() % 10) * 10000 + version.build() % 10000);
}

CalVer fromDecimal(std::uint32_t value) {
  return {(value / 10000000) % 100, (value / 100000) % 100, (value / 10000) % 10, value % 10000};
}

CalVer fromDecimal(const std::string& text) {
  if (text.empty()) {
    return {};
  }
  unsigned long value = 0;
  try {
    // std::stoul throws different types for a missing number and for one out of range; the handler
    // turns both into the same Exception.
    value = std::stoul(text);
  } catch (const std::exception&) {
    detail::throwWithLocation(Exception(fmt::format("Invalid revision '{}'.", text)),
                              std::source_location::current());
  }
  return fromDecimal(static_cast<std::uint32_t>(value));
}

std::uint32_t asBinary(const CalVer& version) {
  // The build has only 12 bits here: 5000 survives asDecimal but becomes 904 in this form.
  return static_cast<std::uint32_t>(((version.year() & 0xFF) << 24) | ((version.month() & 0xFF) << 16) |
                                    ((version.patch() & 0xF) << 12) | (version.build() & 0xFFF));
}

CalVer fromBinary(std::uint32_t value) {
  return {value >> 24, (value >> 16) & 0xFF, (value >> 12) & 0xF, value & 0xFFF};
}

CalVer getKaltraVersion() {
  return {26, 11, 0, 336};
}

std::string getKaltraVersionWithCommitHash() {
  const auto version = getKaltraVersion();
  // toString leaves the build out, so it is added separately.
  return fmt::format("{}.{} ({})", toString(version), version.build(),
                     std::string_view(KaltraVersion::commitHash).substr(0, 12));
}

}  // namespace vornak
