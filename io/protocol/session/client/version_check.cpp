/*
 * Compares a server's calendar version with the release this client was built as and turns a
 * mismatch into an exception that says which side to update. The caller's policy is looked at
 * first, then the versions, and the message is built only when the check fails. The comparison and
 * the message read the client's version from the same function-local static.
 */
#include "io/protocol/session/client/version_check.h"

#include "core/client_exceptions.h"

#include <fmt/format.h>
#include <boost/throw_exception.hpp>

namespace vornak {

namespace {

// The address is a setting of the build (VORNAK_DOWNLOAD_PAGE).
constexpr const char* downloadPage = VORNAK_DOWNLOAD_PAGE;

ApiVersionMismatchException kaltraVersionMismatch(const CalVer& server) {
  const CalVer& client = clientKaltraVersion();
  // The older side is the one told to update: with the client at 26.11.0, server 27.1.0 gives the
  // client advice and server 26.4.0 the data-server advice.
  const std::string advice =
      client < server
          ? std::string(
                "Please update the Kaltra client to the newer version by installing the corresponding "
                "Python/MATLAB/C/.NET API of Kaltra software.")
          : fmt::format(
                "Please update the Kaltra data-server to the newer version by installing the "
                "corresponding Kaltra software package available at {}.",
                downloadPage);
  return ApiVersionMismatchException(
      fmt::format("Version mismatch detected. The server is at Kaltra version '{}' but the client is at "
                  "Kaltra version '{}'. {}",
                  toString(server), toString(client), advice));
}

}  // namespace

const CalVer& clientKaltraVersion() {
  // The build's release without its build number: the release is what servers announce.
  static const CalVer version(toString(getKaltraVersion()));
  return version;
}

bool versionMatches(const CalVer& server) {
  const CalVer& client = clientKaltraVersion();
  return server.year() == client.year() && server.month() == client.month();
}

void checkVersionMatch(const CalVer& server, OnKaltraVersionMismatch policy) {
  if (policy == OnKaltraVersionMismatch::accept || versionMatches(server)) {
    return;
  }
  // Throwing through Boost attaches this source location to the exception.
  boost::throw_exception(kaltraVersionMismatch(server), BOOST_CURRENT_LOCATION);
}

}  // namespace vornak
