#pragma once

// Release versions of the Kaltra product family (year, month, patch, build), as servers report them
// and as the release-version check compares them, and the three-number core they share with
// semantic versions. Values are immutable; every function may run on any thread.

#include <array>
#include <cstdint>
#include <ostream>
#include <string>

namespace vornak {

using VersionTriple = std::array<std::uint64_t, 3>;

// Reads "a", "a.b" or "a.b.c[.more]" into a triple; missing numbers are 0 and parts after the third
// are ignored. Each number is read as by boost::lexical_cast<uint64_t> (digits after an optional
// sign, "-" negating modulo 2^64). Never fails: any unreadable number, also an empty part between
// two dots, makes the whole result 0.0.0, which isSet reports as not set.
VersionTriple extractVersionTriple(const std::string& text);
// The three numbers in decimal joined by ".".
std::string toString(const VersionTriple& triple);
bool isSet(const VersionTriple& triple);

// Year, month and patch, then a build number; all four 0 means not set.
class CalVer {
 public:
  constexpr CalVer() noexcept = default;
  constexpr CalVer(std::uint64_t year, std::uint64_t month, std::uint64_t patch, std::uint64_t build) noexcept
      : triple_{year, month, patch}, build_(build) {}
  // With exactly three dots the last part is the build number ("26.11.0.336"); otherwise the text is
  // read by extractVersionTriple and the build is 0. Throws boost::bad_lexical_cast when the build
  // part after the third dot is not a number; an unreadable year, month or patch reads as 0.0.0.
  explicit CalVer(const std::string& text);

  std::uint64_t year() const noexcept { return triple_[0]; }
  std::uint64_t month() const noexcept { return triple_[1]; }
  std::uint64_t patch() const noexcept { return triple_[2]; }
  std::uint64_t build() const noexcept { return build_; }
  const VersionTriple& triple() const noexcept { return triple_; }

  friend bool operator==(const CalVer&, const CalVer&) = default;
  // Lexicographic over year, month, patch, build.
  friend bool operator<(const CalVer& left, const CalVer& right) noexcept;

 private:
  VersionTriple triple_{};
  std::uint64_t build_ = 0;
};

bool isSet(const CalVer& version);
// "year.month.patch"; the build number is never part of the text.
std::string toString(const CalVer& version);
std::ostream& operator<<(std::ostream& out, const CalVer& version);

// The nine-digit decimal form YYMMPBBBB: each field is reduced to its digits (year and month mod
// 100, patch mod 10, build mod 10000) so the result always fits.
std::uint32_t asDecimal(const CalVer& version);
CalVer fromDecimal(std::uint32_t value);
// The empty text gives 0.0.0.0; otherwise the leading number (std::stoul: blanks skipped, reading
// stops at the first non-digit), cut to its low 32 bits. Throws Exception (code 0x8000) "Invalid
// revision '<text>'." when there is no number or it exceeds unsigned long.
CalVer fromDecimal(const std::string& text);

// The packed form: year in bits 31-24, month 23-16, patch 15-12, build 11-0 (each field's low bits).
std::uint32_t asBinary(const CalVer& version);
CalVer fromBinary(std::uint32_t value);

// The release of this build, 26.11.0 build 336.
CalVer getKaltraVersion();
// "26.11.0.336 (" and the first 12 digits of the build's source revision, then ")".
std::string getKaltraVersionWithCommitHash();

struct KaltraVersion {
  // The build's source revision: 40 lower-case hexadecimal digits, NUL-terminated, fixed when the
  // build is configured.
  static const char* const commitHash;
};

}  // namespace vornak
