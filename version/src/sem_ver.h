#pragma once

// Semantic versions (major.minor.patch) of schemas and protocols, as the hello handshake compares
// them and as schema loading reads them. Values are immutable; parsing may run on several threads.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace vornak {

// 0.0.0 means not set.
class SemVer {
 public:
  constexpr SemVer() noexcept = default;
  // Trims surrounding white space; an empty or blank text gives 0.0.0. Otherwise the whole trimmed
  // text must be a semantic version: three numbers without leading zeros, optionally followed by
  // "-" and a pre-release part and "+" and build metadata, both dropped. Anything else, also a
  // version followed by a further line, throws Exception (code 0x8000) "Invalid version expression:
  // '<text>'.", the text as given but quoted through `escapePeerText` (it may be a server's); a
  // number beyond the unsigned 64-bit range throws Exception with the code 0x801F (invalid
  // argument) and the same text followed by " A number is beyond 64 bits.".
  explicit SemVer(std::string_view text);

  std::uint64_t major() const noexcept { return major_; }
  std::uint64_t minor() const noexcept { return minor_; }
  std::uint64_t patch() const noexcept { return patch_; }

  bool operator==(const SemVer&) const = default;
  // Lexicographic over major, minor, patch.
  bool operator<(const SemVer& other) const noexcept;

 private:
  std::uint64_t major_ = 0;
  std::uint64_t minor_ = 0;
  std::uint64_t patch_ = 0;
};

// The three numbers in decimal joined by ".".
std::ostream& operator<<(std::ostream& out, const SemVer& version);
std::string toString(const SemVer& version);
bool isSet(const SemVer& version);

}  // namespace vornak
