/*
 * Takes the server's hello off a new connection and refuses the server unless its schema major,
 * its kind and, depending on the policy, its release suit the client. The checked path reads a
 * block of fixed length, parses it, runs the checks in that order and hands the stream back
 * together with the versions found. The helpers report a refusal by throwing, and most of them
 * first write the details to the debug log. The unchecked path only moves the stream past the
 * block.
 */
#include "io/protocol/session/client-async/pre_capnp_handshake.h"

#include "core/client_exceptions.h"
#include "core/exceptions.h"
#include "core/peer_text.h"
#include "io/protocol/session/client/hello_message.h"
#include "logging/src/logger.h"
#include "vornak/io/protocol/capnp/session/session_protocol.capnp.h"
#include "vornak/utils/kj/network.h"

#include <capnp/compat/json.h>
#include <boost/throw_exception.hpp>

#include <string>

namespace vornak {

namespace {

using logging::Severity;
using logging::detail::LogRecord;
using vornak_capnp::HelloMsg;

// A hello without `schema` comes from a sender older than the field: schema 1.0.0.
SemVer parseVersion(const HelloMsg::Reader& hello) {
  // Against a client at 1.17.0 the fallback has the same major number, so such a sender passes the
  // schema check.
  return hello.hasSchema() ? SemVer(hello.getSchema().cStr()) : SemVer(std::string_view("1.0.0"));
}

// A missing field gives an unset release, which the messages below show as "unknown"; text that is
// present but unreadable throws from the `CalVer` constructor instead.
CalVer parseReleaseVersion(const HelloMsg::Reader& hello) {
  return hello.hasKxVer() ? CalVer(std::string(hello.getKxVer().cStr())) : CalVer();
}

// Being `[[noreturn]]`, this can end a path of `parseHelloMessage` that has no reader to return.
[[noreturn]] void failedToParseJson(kj::StringPtr error, kj::ArrayPtr<const kj::byte> received) {
  // The peer is unidentified: its bytes, and the parser's account of them, are escaped so that they
  // can neither end the log line nor hide behind a NUL.
  LogRecord(Severity::debug,
            "Failed to parse the hello message from the server. Error: {}. Received bytes: {}",
            escapePeerText({error.begin(), error.size()}),
            escapePeerText({received.asChars().begin(), received.size()}));
  // The caller gets a fixed text; the cause and the received bytes go only to the debug log.
  boost::throw_exception(
      QNIOInternalException(
          "The server cannot be recognized as a Vornak Server. Please make sure host and port are "
          "correct."),
      BOOST_CURRENT_LOCATION);
}

std::string releaseText(const CalVer& release) {
  return isSet(release) ? toString(release) : "unknown";
}

// The same text for both directions when both run the same release: the schema then differs for a
// reason a newer client or server would not fix.
bool sameRelease(const CalVer& server) {
  // An unset release never counts as the same, so a server that doesn't state one gets the message
  // about versions.
  return isSet(server) && server == clientKaltraVersion();
}

std::string serverTooOld(const CalVer& server) {
  if (sameRelease(server)) {
    return "Incompatible server version. Please ensure the client and server run on the same Kaltra version.";
  }
  return "The server version is too old. The server runs on version '" + releaseText(server) +
         "' but the client runs on version '" + toString(clientKaltraVersion()) +
         "'. Please update the Kaltra Software.";
}

std::string clientTooOld(const CalVer& server) {
  if (sameRelease(server)) {
    return "Incompatible server version. Please ensure the client and server run on the same Kaltra version.";
  }
  return "The client version is too old to connect to the data server. The client is on version " +
         toString(clientKaltraVersion()) + " while the server is on version " + releaseText(server);
}

void logVersionMismatch(const SemVer& server, const SemVer& client) {
  LogRecord(
      Severity::debug,
      "Connection to server failed. Incompatible protocol version. The server schema version is '{}' but the "
      "client is on version '{}'.",
      toString(server), toString(client));
}

// Only the major numbers count: 1.3.0 passes against a client at 1.17.0, while 0.9.0 and 2.0.0 are
// refused.
void checkServerSchemaVersion(const SemVer& client, const SemVer& server, const CalVer& serverRelease) {
  if (server.major() == client.major()) {
    return;
  }
  // The exception text speaks of product releases at most, so this log line is where the two
  // schema versions can be found.
  logVersionMismatch(server, client);
  // Equal majors have returned above, so the second branch means a newer server: 0.9.0 against
  // 1.17.0 blames the server, 2.0.0 blames the client.
  const auto message =
      server.major() < client.major() ? serverTooOld(serverRelease) : clientTooOld(serverRelease);
  boost::throw_exception(ApiVersionMismatchException(message), BOOST_CURRENT_LOCATION);
}

HelloMsg::Kind serverTypeToKind(PreCapnpHandshake::ServerType serverType) {
  switch (serverType) {
    case PreCapnpHandshake::ServerType::unknown:
      return HelloMsg::Kind::UNKNOWN;
    case PreCapnpHandshake::ServerType::orchestrator:
      return HelloMsg::Kind::ORCHESTRATOR;
    case PreCapnpHandshake::ServerType::ubk:
      return HelloMsg::Kind::UBK;
  }
  // Only a value cast from outside the enumerators gets here. It is then treated as `unknown`, so
  // just a hello of that kind will match.
  LogRecord(Severity::debug, "Unrecognized PreCapnpHandshake::ServerType with code {}.",
            static_cast<unsigned>(serverType));
  return HelloMsg::Kind::UNKNOWN;
}

// The comparison is exact, and `unknown` is no wildcard: a caller expecting it refuses an
// orchestrator.
void checkServerType(HelloMsg::Kind received, PreCapnpHandshake::ServerType serverType) {
  const auto expected = serverTypeToKind(serverType);
  if (received == expected) {
    return;
  }
  // The codec turns the enum values into their JSON form, so the log shows quoted names such as
  // "ubk" rather than numbers.
  const capnp::JsonCodec json;
  LogRecord(Severity::debug, "Connection to server failed. Unkown server type {}'. Expected: {}",
            json.encode(received).cStr(), json.encode(expected).cStr());
  boost::throw_exception(
      QNIOInternalException("The server is not supported. This usually indicates a outdated "
                            "client. Please update the client to the latest Kaltra release."),
      BOOST_CURRENT_LOCATION);
}

// The buffer is exactly as long as the hello, so bytes the server sends after it stay in the
// stream for the next protocol. `stream` is borrowed and must outlive the returned promise.
kj_asio::Hopefully<kj::Array<kj::byte>> readRawServerHelloMessage(kj::AsyncInputStream& stream) {
  auto block = kj::heapArray<kj::byte>(HelloMsg::FIXED_LENGTH);
  co_await kj_asio::Hopefully<void>(kj_asio::read(stream, block));
  co_return block;
}

}  // namespace

// The version is parsed on the first call and kept for the life of the program, so the reference
// stays valid; the language makes that first call thread-safe.
const SemVer& PreCapnpHandshake::clientVersion() {
  static const SemVer version(vornak_capnp::Session::CAPABILITY_VERSION.get().cStr());
  return version;
}

kj::Own<HelloMsg::Reader> PreCapnpHandshake::parseHelloMessage(const kj::ArrayPtr<const kj::byte>& block) {
  // The size is tested first because `back()` needs at least one byte. An empty block is therefore
  // reported as lacking its terminator.
  if (block.size() == 0 || block.back() != 0) {
    failedToParseJson("The server sent a hello message without null termination. This is not accepted.",
                      block);
  }
  try {
    return HelloMessage::fromRawBuffer(block);
  } catch (const kj::Exception& e) {
    failedToParseJson(e.getDescription(), block);
  }
}

void PreCapnpHandshake::checkServerHelloMessage(const HelloMsg::Reader& hello, ServerType serverType,
                                                OnKaltraVersionMismatch policy) {
  const SemVer& client = clientVersion();
  const SemVer server = parseVersion(hello);
  // The release is read before the schema check because that check's messages name it. As a
  // result, an unreadable release is reported even when the schema major differs too.
  const CalVer serverRelease = parseReleaseVersion(hello);
  checkServerSchemaVersion(client, server, serverRelease);
  checkServerType(hello.getKind(), serverType);
  checkVersionMatch(serverRelease, policy);
}

kj::Own<HelloMsg::Reader> PreCapnpHandshake::parseAndCheckHelloMessage(
    const kj::ArrayPtr<const kj::byte>& block, ServerType serverType, OnKaltraVersionMismatch policy) {
  auto hello = parseHelloMessage(block);
  checkServerHelloMessage(*hello, serverType, policy);
  return hello;
}

kj_asio::Hopefully<PreCapnpHandshake::HandshakeResult> PreCapnpHandshake::doClientSideHandshake(
    kj::Own<kj::AsyncIoStream> stream, ServerType serverType, OnKaltraVersionMismatch policy) {
  // `stream` is a parameter held in the coroutine frame, so it stays alive across the wait and is
  // closed with the frame if a step fails.
  const auto block = co_await readRawServerHelloMessage(*stream);
  const auto hello = parseAndCheckHelloMessage(block, serverType, policy);
  // The versions are parsed again here, which the check has already shown to succeed, and are
  // stored by value because the hello is destroyed when the coroutine ends.
  co_return HandshakeResult{kj::mv(stream), parseVersion(*hello), hello->getProtocol(),
                            parseReleaseVersion(*hello)};
}

kj_asio::Hopefully<PreCapnpHandshake::HandshakeResult> PreCapnpHandshake::doClientSideHandshakeNoCheck(
    kj::Own<kj::AsyncIoStream> stream) {
  // The block is read although it is dropped, since the next protocol must start at the byte after
  // it.
  co_await readRawServerHelloMessage(*stream);
  co_return HandshakeResult{kj::mv(stream), SemVer(), HelloMsg::Protocol::UNKNOWN, CalVer()};
}

}  // namespace vornak
