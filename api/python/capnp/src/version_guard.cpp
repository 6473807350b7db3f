/*
 * Matches a release by prefix, then by the character that follows.
 */
#include "api/python/capnp/src/version_guard.h"

namespace vornak::python {

bool interpreterVersionMatches(std::string_view interpreterVersion, std::string_view compiledFor) {
  if (!interpreterVersion.starts_with(compiledFor)) {
    return false;
  }
  // The prefix matched, so `substr` starts within the string.
  const auto rest = interpreterVersion.substr(compiledFor.size());
  return rest.empty() || rest.front() < '0' || rest.front() > '9';
}

}  // namespace vornak::python
