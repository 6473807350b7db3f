#include "version/src/sem_ver.h"

#include <charconv>
#include <source_location>
#include <sstream>
#include <tuple>

#include <fmt/format.h>
#include <boost/algorithm/string/trim.hpp>
#include <boost/regex.hpp>

#include "core/api_error_messages.h"
#include "core/exception.h"
#include "core/peer_text.h"

namespace vornak {
namespace {

// The expression that Semantic Versioning 2.0.0 suggests. Never destroyed, so versions can still be
// parsed while the process exits.
const boost::regex& semVerPattern() {
  static const auto& pattern = *new boost::regex(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
      R"((?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
      R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)");
  return pattern;
}

// One number of a matched version: decimal digits only, by the pattern. The numbers are unsigned
// 64-bit; a longer one is a bad argument rather than a wrapped or clamped value.
std::uint64_t versionNumber(const boost::ssub_match& digits, std::string_view text) {
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(&*digits.first, &*digits.first + digits.length(), number);
  if (error != std::errc()) {
    throwError(QN_ERROR_INVALID_ARGUMENT, "Invalid version expression: '{}'. A number is beyond 64 bits.",
               escapePeerText(text));
  }
  return number;
}

}  // namespace

SemVer::SemVer(std::string_view text) {
  const auto trimmed = boost::trim_copy(std::string(text));
  if (trimmed.empty()) {
    return;
  }
  // A full match: with a search, "^" and "$" would also match at inner line breaks and accept
  // "1.2.3\nabc".
  boost::smatch match;
  if (!boost::regex_match(trimmed, match, semVerPattern())) {
    // The text may be a peer's (the schema version in a server's hello).
    detail::throwWithLocation(
        Exception(fmt::format("Invalid version expression: '{}'.", escapePeerText(text))),
        std::source_location::current());
  }
  major_ = versionNumber(match[1], text);
  minor_ = versionNumber(match[2], text);
  patch_ = versionNumber(match[3], text);
}

bool SemVer::operator<(const SemVer& other) const noexcept {
  return std::tie(major_, minor_, patch_) < std::tie(other.major_, other.minor_, other.patch_);
}

std::ostream& operator<<(std::ostream& out, const SemVer& version) {
  return out << version.major() << '.' << version.minor() << '.' << version.patch();
}

std::string toString(const SemVer& version) {
  std::ostringstream out;
  out << version;
  return out.str();
}

bool isSet(const SemVer& version) {
  return version.major() != 0 || version.minor() != 0 || version.patch() != 0;
}

}  // namespace vornak
