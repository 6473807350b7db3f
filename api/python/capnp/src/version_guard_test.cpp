/*
 * Runs the version match against one release, "3.11", with strings on both sides of its boundary.
 */
#include "api/python/capnp/src/version_guard.h"

#include <gtest/gtest.h>

namespace vornak::python {
namespace {

TEST(InterpreterVersionGuard, AcceptsOnlyTheCompiledRelease) {
  struct Case {
    const char* version;
    bool matches;
  };
  // "3.110" has the prefix and fails on the next digit, while "3.1" is shorter than the prefix.
  const Case cases[] = {
      {"3.11.7 (main, Dec  1 2026, 10:00:00) [Clang 19.1.7]", true},
      {"3.11.0 ", true},
      {"3.11a1", true},
      {"3.11", true},
      {"3.110", false},
      {"3.12.0", false},
      {"3.1", false},
      {"3.10.14", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(interpreterVersionMatches(c.version, "3.11"), c.matches) << c.version;
  }
}

}  // namespace
}  // namespace vornak::python
