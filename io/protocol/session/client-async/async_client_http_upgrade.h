#pragma once

// Opening a session with the data server: one TCP stream, the 256-byte hello block, one HTTP/1.1
// GET that names the destination and asks to switch the connection to a Cap'n Proto wire protocol,
// and the judgement of the answer: the same stream now speaking the agreed protocol (101), the
// descriptor of a kernel to contact instead (200), or an error. All of it under one deadline.

#include "core/client_exceptions.h"
#include "core/typed_value.h"
#include "io/protocol/session/client/destination_params.h"
#include "io/protocol/session/client/kernel_descriptor.h"
#include "io/protocol/session/client/version_check.h"
#include "vornak/utils/kj/hopefully.h"

#include <kj/async-io.h>
#include <kj/compat/http.h>
#include <kj/compat/url.h>
#include <boost/beast/http/status.hpp>
#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vornak {

// Options of the data-server connection; only the value 1 changes behaviour.
enum class HandshakeBehavior : std::uint8_t {
  unchecked = 0,
  // Parse and check the hello block; any other value reads it unchecked.
  checked = 1,
};
enum class QorVectorParsing : std::uint8_t {
  off = 0,
  // Ask the server for Qor vector data ("Vornak.Client.WantsQorVectors").
  on = 1,
};

// ---------------------------------------------------------------------------------------------
// Errors

// The failures that the upgrade detects itself, each an `ApiConnectionException` with a fixed
// message. A text of the server's (a header value) is inserted as `escapePeerText` gives it: a
// printable text unchanged, control characters and bytes that are no UTF-8 as escapes, cut with a
// mark past `peerTextLimit` bytes. The factories build and return; they throw nothing but memory
// exhaustion.
struct HttpError {
  HttpError() = delete;

  // The library exception's description alone (quoted as a text of the server's: it may hold a
  // header value): a failure while sending the request or reading the answer's head.
  static ApiConnectionException unexpectedKjException(const kj::Exception& exception);
  static ApiConnectionException unsupportedContentType(kj::StringPtr contentType);
  static ApiConnectionException missingContentType();
  static ApiConnectionException cantParseBody(const kj::Exception& exception);
  // The status as a number; 0 for a status the HTTP status table does not know.
  static ApiConnectionException httpErrorStatus(boost::beast::http::status status);
  static ApiConnectionException missingUpgradeHeader();
  static ApiConnectionException unsupportedUpgradeProtocol(const std::string& protocol);
  static ApiConnectionException missingPort();
  static ApiConnectionException cantParseUidHeader(std::string header);
  static ApiConnectionException uidHeaderMissing();
  static ApiConnectionException invalidKernelVersion(std::string header);
  static ApiConnectionException missingKernelVersion();
  // Raised by no step of the upgrade; part of the set for callers that lose the connection.
  static ApiConnectionException connectionLost();
};

// ---------------------------------------------------------------------------------------------
// The request's URL query

template <typename T>
struct PtreeConverter;

template <>
struct PtreeConverter<orchestrator::DeviceConnectionSettings> {
  // "interface", "autolaunch" ("1" or "0") and "api" (signed decimal), in this order.
  static boost::property_tree::ptree convertToPtree(const orchestrator::DeviceConnectionSettings& settings);
};

template <>
struct PtreeConverter<kj::Vector<kj::Url::QueryParam>> {
  // One parameter per top-level child, in insertion order; an empty value keeps its "=".
  static kj::Vector<kj::Url::QueryParam> convertFromPtree(const boost::property_tree::ptree& tree);
};

// ---------------------------------------------------------------------------------------------
// The answer's headers

struct CapnpTag {};
struct BinmsgTag {};
struct UnsupportedTag {};
struct UnspecifiedTag {};
using Capnp = TypedValue<std::monostate, CapnpTag>;
using Binmsg = TypedValue<std::monostate, BinmsgTag>;
// The header's full text.
using Unsupported = TypedValue<std::string, UnsupportedTag>;
using Unspecified = TypedValue<std::monostate, UnspecifiedTag>;

// The four headers the upgrade reads. A header counts as absent when missing or empty. Complete or
// not made: the constructor throws on a malformed uid or version.
struct ParsedHeaders {
  using UpgradeProtocol = std::variant<Capnp, Binmsg, Unsupported, Unspecified>;
  using ContentType = std::variant<Capnp, Unsupported, Unspecified>;

  explicit ParsedHeaders(const kj::HttpHeaders& headers);

  // "Upgrade": exactly "capnp" or "binmsg", anything else (letter case, a list) unsupported.
  static UpgradeProtocol getUpgradeProtocol(const kj::HttpHeaders& headers);
  // "Content-Type": Cap'n Proto when it contains "application/capnp" anywhere.
  static ContentType getContentType(const kj::HttpHeaders& headers);
  // "Vornak-Kernel-Uid": throws `HttpError::cantParseUidHeader` for a text that is no UUID.
  static std::optional<KernelUid> getUid(const kj::HttpHeaders& headers);
  // "Vornak-Kernel-Version": throws `HttpError::invalidKernelVersion` when it reads as 0.0.0.
  static std::optional<VersionTriple> getKernelVersion(const kj::HttpHeaders& headers);

  UpgradeProtocol upgradeProtocol;
  ContentType contentType;
  std::optional<KernelUid> kernelUid;
  std::optional<VersionTriple> kernelVersion;
};

// ---------------------------------------------------------------------------------------------
// The attempt

// The state of one attempt, owned by the promise that `attemptUpgrade` returns: it is destroyed,
// with its stream, when that promise completes, fails, times out or is dropped. Everything runs on
// the thread of the event loop that owns the network and the timer; nothing is locked, and several
// attempts may run side by side on one loop.
class HttpProtocolUpgrade {
 public:
  // Opens a TCP connection to `host` and `port` unless `stream` is given, runs the hello exchange
  // on it (checked when `handshakeBehavior` is `checked`, with `onVersionMismatch` as the release
  // policy), sends the upgrade request for `destination` offering `wantedProtocols` in order, and
  // judges the answer. One deadline, `timeout` from the moment this returns, covers all of it; the
  // blocking name lookup, which runs before this returns, is not counted. Every failure is the
  // error value (the connect error, the hello errors, an `HttpError`, or a `QNTimeoutException`
  // naming "connection to the data-server"); the promise never rejects.
  //
  // A 101 answer yields the connection itself in a `KernelStream`, with every byte the server sent
  // after the answer's head still to be read from it. A 101 to a protocol that was not offered is
  // refused as an unsupported upgrade protocol.
  static kj_asio::Hopefully<KernelEndpoint> attemptUpgrade(
      kj::Network& network, kj::Timer& timer, const kj::String& host, std::uint16_t port,
      DestinationParams destination, HandshakeBehavior handshakeBehavior, std::chrono::milliseconds timeout,
      std::vector<ClientWireProtocol> wantedProtocols, QorVectorParsing qorVectorParsing,
      OnKaltraVersionMismatch onVersionMismatch, kj::Own<kj::AsyncIoStream> stream);

  HttpProtocolUpgrade(kj::Network& network, kj::String host, std::uint16_t port,
                      DestinationParams destination, HandshakeBehavior handshakeBehavior,
                      std::vector<ClientWireProtocol> wantedProtocols, QorVectorParsing qorVectorParsing,
                      kj::Own<kj::AsyncIoStream> stream, OnKaltraVersionMismatch onVersionMismatch);
  HttpProtocolUpgrade(const HttpProtocolUpgrade&) = delete;
  HttpProtocolUpgrade& operator=(const HttpProtocolUpgrade&) = delete;

 private:
  kj_asio::Hopefully<KernelEndpoint> doProtocolUpgrade();
  kj_asio::Hopefully<void> connect();
  kj_asio::Hopefully<kj::HttpClient::Response> sendHttpRequest();
  kj_asio::Hopefully<kj::HttpClient::Response> doSendRequest();
  kj::Url prepareUrl() const;
  kj::HttpHeaders prepareHeaders() const;
  kj_asio::Hopefully<KernelEndpoint> parseResponse(kj::HttpClient::Response response);
  KernelEndpoint switchingProtocolsResponse(ParsedHeaders headers);
  kj_asio::Hopefully<KernelEndpoint> okResponse(boost::beast::http::status status, ParsedHeaders headers,
                                                kj::Own<kj::AsyncInputStream> body);

  // Released in reverse order: the response reader before the stream it reads.
  kj::Network& network_;
  kj::String host_;
  std::uint16_t port_;
  DestinationParams destination_;
  // Given or connected; after the request has been sent, wrapped so that reading the answer's head
  // takes no byte beyond it. Moved into the result on a 101.
  kj::Own<kj::AsyncIoStream> stream_;
  // Reads the answer from `stream_`; null until the request is sent, released on a 101. (KJ's HTTP
  // client cannot send the `Connection` and `Upgrade` headers of this request, so the request is
  // written directly and only the answer goes through KJ's HTTP reader.)
  kj::Own<kj::HttpInputStream> responseReader_;
  HandshakeBehavior handshakeBehavior_;
  std::vector<ClientWireProtocol> wantedProtocols_;
  QorVectorParsing qorVectorParsing_;
  OnKaltraVersionMismatch onVersionMismatch_;
};

}  // namespace vornak
