#pragma once

// The client's own product release and the check of a server's release against it. A match needs
// the same year and month; whether a mismatch is an error is the caller's choice.

#include "version/src/cal_ver.h"

#include <cstdint>

namespace vornak {

// What to do when a server's release does not match the client's. Only zero and non-zero are told
// apart: any value other than `accept` raises.
enum class OnKaltraVersionMismatch : std::uint8_t {
  accept = 0,
  raise = 1,
};

// The client's release, 26.11.0: year, month and patch of this build's release version. The one
// source of the client release for the hello check, its messages and the hello writer. Immutable;
// any thread.
const CalVer& clientKaltraVersion();

// Same year and month as the client; patch and build are ignored. An unset version (year 0) never
// matches.
bool versionMatches(const CalVer& server);

// Returns at once for `accept`; otherwise returns when `versionMatches(server)` and else throws
// `ApiVersionMismatchException` naming both versions and which side to update.
void checkVersionMatch(const CalVer& server, OnKaltraVersionMismatch policy);

}  // namespace vornak
