/*
 * Checks the client's release, the year-and-month match and the error for a mismatch, down to its
 * full text. Tables drive the match directly and the policy check through a helper that turns a
 * throw into an optional string, so one comparison covers both outcomes. The expected texts hold
 * 26.11.0 literally and have to change with the build's release.
 */
#include "io/protocol/session/client/version_check.h"

#include "core/client_exceptions.h"

#include <gtest/gtest.h>

#include <optional>

namespace vornak {
namespace {

const std::string clientAdvice =
    "Please update the Kaltra client to the newer version by installing the corresponding "
    "Python/MATLAB/C/.NET "
    "API of Kaltra software.";
const std::string serverAdvice =
    "Please update the Kaltra data-server to the newer version by installing the corresponding Kaltra "
    "software "
    "package available at " VORNAK_DOWNLOAD_PAGE ".";

std::string mismatch(const std::string& server, const std::string& advice) {
  return "Version mismatch detected. The server is at Kaltra version '" + server +
         "' but the client is at Kaltra version '26.11.0'. " + advice;
}

// The message of the `ApiVersionMismatchException` that the check throws, or nothing.
std::optional<std::string> check(const CalVer& server, OnKaltraVersionMismatch policy) {
  // The format is set on the class, not on one exception, so it has to be in place before what()
  // is compared with the bare message.
  ClientException::setMessageFormat(ClientException::MessageFormat::messageOnly);
  try {
    checkVersionMatch(server, policy);
    return std::nullopt;
  } catch (const ApiVersionMismatchException& e) {
    return std::string(e.what());
  }
}

TEST(VersionCheckTest, ClientReleaseIsTheBuildReleaseWithoutBuildNumber) {
  EXPECT_EQ(toString(clientKaltraVersion()), "26.11.0");
  // The text leaves the build number out, so equal text alone would not show that it is zero.
  EXPECT_EQ(clientKaltraVersion().build(), 0u);
}

TEST(VersionCheckTest, SameYearAndMonthMatch) {
  struct Case {
    std::string server;
    bool matches;
  };
  // The first two rows differ from 26.11.0 only in patch or build, the third in the month, the
  // fourth in the year. The empty text gives the unset version.
  const std::vector<Case> cases = {
      {"26.11.3", true}, {"26.11.0.999", true}, {"26.10.0", false}, {"25.11.0", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(versionMatches(CalVer(c.server)), c.matches) << c.server;
  }
}

TEST(VersionCheckTest, MismatchRaisesOnlyUnderANonZeroPolicyWithAdviceForTheOlderSide) {
  struct Case {
    std::string server;
    OnKaltraVersionMismatch policy;
    std::optional<std::string> message;
  };
  // The unset version prints as 0.0.0 and counts as older than the client, so the server gets the
  // advice. Policy 7 has no enumerator and still raises, while 26.11.7 passes under raise because
  // only its patch differs.
  const std::vector<Case> cases = {
      {"27.1.0", OnKaltraVersionMismatch::raise, mismatch("27.1.0", clientAdvice)},
      {"26.4.0", OnKaltraVersionMismatch::raise, mismatch("26.4.0", serverAdvice)},
      {"", OnKaltraVersionMismatch::raise, mismatch("0.0.0", serverAdvice)},
      {"26.4.0", static_cast<OnKaltraVersionMismatch>(7), mismatch("26.4.0", serverAdvice)},
      {"26.11.7", OnKaltraVersionMismatch::raise, std::nullopt},
      {"27.1.0", OnKaltraVersionMismatch::accept, std::nullopt},
      {"", OnKaltraVersionMismatch::accept, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(CalVer(c.server), c.policy), c.message) << c.server;
  }
}

}  // namespace
}  // namespace vornak
