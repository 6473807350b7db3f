/*
 * Makes one attempt to reach a kernel through the data server's HTTP port and yields either an
 * open stream in an agreed wire protocol or a descriptor with a nonzero port. An attempt connects
 * if it was given no stream, exchanges the hello block, sends a GET that offers an upgrade, and
 * then branches on the status code. The steps pass the connection along in stream_, each taking it
 * out and putting back what the next one needs, so their order is fixed. The response reader
 * refers to that stream and owns the headers that the response points to, so it must stay until
 * they have been parsed. Failures are reported as ApiConnectionException, built by the HttpError
 * functions.
 */
#include "io/protocol/session/client-async/async_client_http_upgrade.h"

#include "core/exception_or.h"
#include "core/peer_text.h"
#include "io/protocol/session/client-async/head_boundary_stream.h"
#include "io/protocol/session/client-async/pre_capnp_handshake.h"
#include "logging/src/logger.h"
#include "vornak/utils/kj/http_header.h"
#include "vornak/utils/kj/network.h"
#include "vornak/utils/kj/precise_timeout.h"
#include "vornak/utils/kj/reusing_message_stream.h"

#include <capnp/serialize-async.h>
#include <fmt/format.h>
#include <boost/throw_exception.hpp>
#include <boost/uuid/string_generator.hpp>

#include <algorithm>

namespace vornak {

namespace {

using Status = boost::beast::http::status;
using kj_asio::Hopefully;
using logging::Severity;
using logging::detail::LogRecord;

// Appended to the errors that a newer server could cause: an unknown content type, an unknown
// upgrade protocol, or a descriptor without a port.
constexpr const char* dataServerAdvice =
    "This usually means that the data-server version is newer than the client version. Please make sure "
    "client "
    "and server are on the same Kaltra version.";

// Absent when missing or empty.
std::optional<std::string> headerText(const kj::HttpHeaders& headers, kj::HttpHeaderId id) {
  // The value is copied, so the text stays usable after the response that owns the headers is
  // gone. Treating empty as missing spares the parsers below a third case.
  KJ_IF_MAYBE (value, headers.get(id)) {
    if (value->size() > 0) {
      return std::string(value->cStr());
    }
  }
  return std::nullopt;
}

kj::String toKj(const std::string& text) {
  return kj::heapString(text.data(), text.size());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors

ApiConnectionException HttpError::unexpectedKjException(const kj::Exception& exception) {
  // The HTTP reader quotes header values that it cannot take (a length, a transfer encoding).
  const auto description = exception.getDescription();
  return ApiConnectionException(escapePeerText({description.begin(), description.size()}));
}

ApiConnectionException HttpError::unsupportedContentType(kj::StringPtr contentType) {
  return ApiConnectionException(
      fmt::format("The server returned a response with the unsupported content type '{}'. {}",
                  escapePeerText({contentType.begin(), contentType.size()}), dataServerAdvice));
}

ApiConnectionException HttpError::missingContentType() {
  return ApiConnectionException("Server response does not specify the content type.");
}

ApiConnectionException HttpError::cantParseBody(const kj::Exception& exception) {
  return ApiConnectionException(
      fmt::format("Could not parse data-server HTTP response: {}", exception.getDescription().cStr()));
}

// The status is printed as its number, because an enum class has no implicit conversion to one.
ApiConnectionException HttpError::httpErrorStatus(Status status) {
  return ApiConnectionException(
      fmt::format("The server reported HTTP status code {}", static_cast<unsigned>(status)));
}

ApiConnectionException HttpError::missingUpgradeHeader() {
  return ApiConnectionException("Server HTTP response does not contain an 'Upgrade' header.");
}

ApiConnectionException HttpError::unsupportedUpgradeProtocol(const std::string& protocol) {
  return ApiConnectionException(
      fmt::format("Server requires upgrade to unsupported protocol {}. {}", escapePeerText(protocol),
                  dataServerAdvice));
}

// Used when a 200 answer carries port 0: the server has neither switched this connection nor named
// another port to use.
ApiConnectionException HttpError::missingPort() {
  return ApiConnectionException(
      fmt::format("The client does not support protocol upgrade. {}", dataServerAdvice));
}

ApiConnectionException HttpError::cantParseUidHeader(std::string header) {
  return ApiConnectionException(fmt::format("Server UUID '{}' cannot be parsed", escapePeerText(header)));
}

ApiConnectionException HttpError::uidHeaderMissing() {
  return ApiConnectionException("Server response does not have a UUID header");
}

ApiConnectionException HttpError::invalidKernelVersion(std::string header) {
  return ApiConnectionException(fmt::format("Server version '{}' cannot be parsed", escapePeerText(header)));
}

ApiConnectionException HttpError::missingKernelVersion() {
  return ApiConnectionException("Server did not provide its version");
}

ApiConnectionException HttpError::connectionLost() {
  return ApiConnectionException(
      "While initiating the connection to the data server, the connection was lost.");
}

// ---------------------------------------------------------------------------------------------
// The request's URL query

boost::property_tree::ptree PtreeConverter<orchestrator::DeviceConnectionSettings>::convertToPtree(
    const orchestrator::DeviceConnectionSettings& settings) {
  boost::property_tree::ptree tree;
  tree.put("interface", settings.interface);
  // The typed flag streams as "1" or "0"; a plain bool would be written as "true" or "false".
  tree.put("autolaunch", settings.autolaunch);
  // Written as the enum's number. The tree keeps insertion order, so the query reads interface,
  // autolaunch, api, for example "interface=x&autolaunch=1&api=6".
  tree.put("api", static_cast<std::int32_t>(settings.api));
  return tree;
}

kj::Vector<kj::Url::QueryParam> PtreeConverter<kj::Vector<kj::Url::QueryParam>>::convertFromPtree(
    const boost::property_tree::ptree& tree) {
  kj::Vector<kj::Url::QueryParam> query;
  // Takes the direct children and their own text; anything nested deeper would not appear in the
  // query, so the tree has to be flat.
  for (const auto& [key, child] : tree) {
    // A non-null value even when empty, so that the name keeps its "=".
    query.add(kj::Url::QueryParam{toKj(key), toKj(child.data())});
  }
  return query;
}

// ---------------------------------------------------------------------------------------------
// The answer's headers

ParsedHeaders::ParsedHeaders(const kj::HttpHeaders& headers)
    : upgradeProtocol(getUpgradeProtocol(headers)),
      contentType(getContentType(headers)),
      kernelUid(getUid(headers)),
      kernelVersion(getKernelVersion(headers)) {}

// The match is exact and case-sensitive: "capnp" is recognised, while "Capnp" or a list such as
// "capnp,binmsg" becomes Unsupported and keeps its text for the error. A missing header is not an
// error yet, since only a 101 answer needs one.
ParsedHeaders::UpgradeProtocol ParsedHeaders::getUpgradeProtocol(const kj::HttpHeaders& headers) {
  const auto text = headerText(headers, kj::HttpHeaderId::UPGRADE);
  if (!text) {
    return Unspecified();
  }
  if (*text == "capnp") {
    return Capnp();
  }
  if (*text == "binmsg") {
    return Binmsg();
  }
  return Unsupported(*text);
}

ParsedHeaders::ContentType ParsedHeaders::getContentType(const kj::HttpHeaders& headers) {
  const auto text = headerText(headers, kj::HttpHeaderId::CONTENT_TYPE);
  if (!text) {
    return Unspecified();
  }
  // A substring search, so that parameters after the type do not matter: "application/capnp; x=1"
  // is accepted too.
  if (text->find("application/capnp") != std::string::npos) {
    return Capnp();
  }
  return Unsupported(*text);
}

// A missing UUID is left for the caller to judge, as an error answer may lack one, but a malformed
// one throws at once.
std::optional<KernelUid> ParsedHeaders::getUid(const kj::HttpHeaders& headers) {
  const auto text = headerText(headers, kj_asio::HttpHeader::kernelUid());
  if (!text) {
    return std::nullopt;
  }
  try {
    // Boost's generator throws std::runtime_error on text that is not a UUID; the handler turns it
    // into an error that quotes the header.
    return boost::uuids::string_generator()(*text);
  } catch (const std::runtime_error&) {
    boost::throw_exception(HttpError::cantParseUidHeader(*text), BOOST_CURRENT_LOCATION);
  }
}

std::optional<VersionTriple> ParsedHeaders::getKernelVersion(const kj::HttpHeaders& headers) {
  const auto text = headerText(headers, kj_asio::HttpHeader::kernelVersion());
  if (!text) {
    return std::nullopt;
  }
  const auto version = extractVersionTriple(*text);
  // Text without a usable version shows up as an unset triple rather than an exception, so it has
  // to be checked here. An absent header has already returned nullopt above.
  if (!isSet(version)) {
    boost::throw_exception(HttpError::invalidKernelVersion(*text), BOOST_CURRENT_LOCATION);
  }
  return version;
}

// ---------------------------------------------------------------------------------------------
// Bodies

namespace {

Hopefully<KernelDescriptor> parseCapnpBody(Status status, kj::Own<kj::AsyncInputStream> body) {
  capnp::ReaderOptions options;
  // The limit counts words of 8 bytes: 8 * 1024 * 1024 words are 64 MiB. With the nesting limit it
  // bounds the work that a reply can cause while it is decoded.
  options.traversalLimitInWords = 8 * 1024 * 1024;
  options.nestingLimit = 64;
  try {
    // One message is read, into memory that grows with what arrives of it (a body that announces
    // megabytes and sends a few bytes holds no more); whatever follows it is ignored.
    kj_asio::MessageReceiver receiver(*body, 0);
    auto message = co_await receiver.tryReadMessage(options);
    // One message is all that is wanted, so the body is released before decoding. The receiver was
    // built on it and must not be read from after this point.
    body = nullptr;
    KJ_IF_MAYBE (received, message) {
      // An error carried inside the message becomes the result of this coroutine. A kj::Exception
      // thrown while decoding goes to the handler below instead.
      co_return CapnpTrait<ExceptionOr<KernelDescriptor>, KernelDescriptorResult>::fromCapnp(
          received->reader->getRoot<KernelDescriptorResult>());
    }
    // Reached when the body ends before a message begins. The throw lands in the handler below, so
    // an empty body is treated like an unreadable one.
    KJ_FAIL_REQUIRE("Premature EOF.");
  } catch (const kj::Exception& e) {
    // A body that cannot be read is the server's fault on a success status; on an error status the
    // status itself is the better explanation.
    if (status == Status::ok || status == Status::switching_protocols) {
      // With status 200 an empty body gives "Could not parse data-server HTTP response"; with 404
      // the same body gives "The server reported HTTP status code 404".
      co_return wrapException(HttpError::cantParseBody(e));
    }
    co_return wrapException(HttpError::httpErrorStatus(status));
  }
}

// Not a coroutine itself: the content type is examined before this returns, and parseCapnpBody
// takes the status and the body by value, so the reference need not outlive the call. A body of
// another type, or of none, is dropped unread.
Hopefully<KernelDescriptor> tryParseResponseBody(Status status, const ParsedHeaders::ContentType& contentType,
                                                 kj::Own<kj::AsyncInputStream> body) {
  return std::visit(utils::ts::overloaded{
                        [&](const Capnp&) { return parseCapnpBody(status, kj::mv(body)); },
                        [](const Unsupported& type) -> Hopefully<KernelDescriptor> {
                          return wrapException(HttpError::unsupportedContentType(type.value().c_str()));
                        },
                        [](const Unspecified&) -> Hopefully<KernelDescriptor> {
                          return wrapException(HttpError::missingContentType());
                        },
                    },
                    contentType);
}

// An error that the body explains (an orchestrator error, an unreadable or untyped body) wins over
// the status.
Hopefully<KernelEndpoint> errorResponse(Status status, ParsedHeaders headers,
                                        kj::Own<kj::AsyncInputStream> body) {
  // The descriptor is discarded; the wait is here for its failure, which ends the coroutine. A 500
  // with an orchestrator error reports that error, and a 404 with "text/html" reports the content
  // type. A 500 with a truncated capnp body reports the status, as parseCapnpBody has already
  // chosen it.
  co_await tryParseResponseBody(status, headers.contentType, kj::mv(body));
  // Reached when the body held a valid descriptor, which cannot count as success under an error
  // status.
  co_return wrapException(HttpError::httpErrorStatus(status));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The attempt

HttpProtocolUpgrade::HttpProtocolUpgrade(kj::Network& network, kj::String host, std::uint16_t port,
                                         DestinationParams destination, HandshakeBehavior handshakeBehavior,
                                         std::vector<ClientWireProtocol> wantedProtocols,
                                         QorVectorParsing qorVectorParsing, kj::Own<kj::AsyncIoStream> stream,
                                         OnKaltraVersionMismatch onVersionMismatch)
    : network_(network),
      host_(kj::mv(host)),
      port_(port),
      destination_(std::move(destination)),
      stream_(kj::mv(stream)),
      handshakeBehavior_(handshakeBehavior),
      wantedProtocols_(std::move(wantedProtocols)),
      qorVectorParsing_(qorVectorParsing),
      onVersionMismatch_(onVersionMismatch) {}

Hopefully<KernelEndpoint> HttpProtocolUpgrade::attemptUpgrade(
    kj::Network& network, kj::Timer& timer, const kj::String& host, std::uint16_t port,
    DestinationParams destination, HandshakeBehavior handshakeBehavior, std::chrono::milliseconds timeout,
    std::vector<ClientWireProtocol> wantedProtocols, QorVectorParsing qorVectorParsing,
    OnKaltraVersionMismatch onVersionMismatch, kj::Own<kj::AsyncIoStream> stream) {
  // The coroutine uses the members of this object across its waits, so the object lives on the
  // heap and is attached to the promise below. The host is copied because the caller's string may
  // be gone by then; the network is kept by reference and must outlive the attempt.
  auto upgrade = kj::heap<HttpProtocolUpgrade>(network, kj::heapString(host), port, std::move(destination),
                                               handshakeBehavior, std::move(wantedProtocols),
                                               qorVectorParsing, kj::mv(stream), onVersionMismatch);
  // The coroutine runs up to its first wait here (name lookup included) before the deadline is
  // taken below.
  auto work = upgrade->doProtocolUpgrade().promise().attach(kj::mv(upgrade));
  // One deadline covers connecting, the handshake and the HTTP exchange together, so a slow step
  // leaves less time for the next.
  return preciseTimeoutAfter(timer, timeout, Hopefully<KernelEndpoint>(kj::mv(work)),
                             "connection to the data-server");
}

Hopefully<KernelEndpoint> HttpProtocolUpgrade::doProtocolUpgrade() {
  co_await connect();
  // The hello block comes first, on the bare stream, before any HTTP.
  auto handshake = handshakeBehavior_ == HandshakeBehavior::checked
                       ? PreCapnpHandshake::doClientSideHandshake(
                             kj::mv(stream_), PreCapnpHandshake::ServerType::orchestrator, onVersionMismatch_)
                       : PreCapnpHandshake::doClientSideHandshakeNoCheck(kj::mv(stream_));
  // stream_ was moved into the handshake and is null until this line. The handshake hands the
  // stream back, and the HTTP request continues on it.
  stream_ = (co_await handshake).stream;
  auto response = co_await sendHttpRequest();
  co_return co_await parseResponse(kj::mv(response));
}

Hopefully<void> HttpProtocolUpgrade::connect() {
  // A stream supplied by the caller is used as it is; the network, host and port then play no part
  // in connecting.
  if (stream_) {
    co_return;
  }
  stream_ = co_await kj_asio::connect(network_, host_, port_);
}

Hopefully<kj::HttpClient::Response> HttpProtocolUpgrade::sendHttpRequest() {
  // The wrapper lets the stream be taken back out after a 101 answer; switchingProtocolsResponse
  // relies on stream_ holding exactly this type.
  auto stream = kj::heap<HeadBoundaryStream>(kj::mv(stream_));
  // The reader keeps a reference to the wrapper. Moving the owner into stream_ on the next line
  // leaves the heap object where it is, so the reference stays valid. The header table must be the
  // one that the ids used in ParsedHeaders come from.
  responseReader_ = kj::newHttpInputStream(*stream, kj_asio::HttpHeader::defaultTable());
  stream_ = kj::mv(stream);
  return doSendRequest();
}

Hopefully<kj::HttpClient::Response> HttpProtocolUpgrade::doSendRequest() {
  // Serialized into a local first, because write() needs the bytes to stay in place until it
  // completes.
  const auto head =
      prepareHeaders().serializeRequest(kj::HttpMethod::GET, prepareUrl().toString(kj::Url::HTTP_REQUEST));
  try {
    co_await stream_->write(head.begin(), head.size());
    // The reader is told the request method because HTTP lets it decide whether a response has a
    // body.
    auto response = co_await responseReader_->readResponse(kj::HttpMethod::GET);
    // The status text and headers are pointers into responseReader_, not copies, so the reader
    // must stay alive until parseResponse has read them.
    co_return kj::HttpClient::Response{response.statusCode, response.statusText, &response.headers,
                                       kj::mv(response.body)};
  } catch (const kj::Exception& e) {
    co_return wrapException(HttpError::unexpectedKjException(e));
  }
}

// Gives "/api/v1/kernel/devid/dev12?interface=..." for a device with serial DEV12, and
// "/api/v1/kernel/qn?apiLevel=6" for a path connection at level 6. The request form that the
// caller asks for has no scheme or host; the host goes into its own header.
kj::Url HttpProtocolUpgrade::prepareUrl() const {
  kj::Url url;
  url.path.add(kj::str("api"));
  url.path.add(kj::str("v1"));
  url.path.add(kj::str("kernel"));
  std::visit(
      utils::ts::overloaded{
          [&url](const DeviceConnectionParams& device) {
            url.path.add(kj::str("devid"));
            url.path.add(toKj(device.serial.toStringLowerCase()));
            url.query = PtreeConverter<kj::Vector<kj::Url::QueryParam>>::convertFromPtree(
                PtreeConverter<orchestrator::DeviceConnectionSettings>::convertToPtree(device.settings));
          },
          [&url](const QnPathConnectionParams& tree) {
            url.path.add(kj::str("qn"));
            url.query.add(
                kj::Url::QueryParam{kj::str("apiLevel"), kj::str(static_cast<std::int32_t>(tree.apiLevel))});
          },
      },
      destination_.destination());
  return url;
}

kj::HttpHeaders HttpProtocolUpgrade::prepareHeaders() const {
  std::string upgrade;
  for (auto protocol : wantedProtocols_) {
    // The comma is added once something has been written, so a single protocol has none and two
    // become "first,second", in the caller's order.
    upgrade += (upgrade.empty() ? "" : ",") + toString(protocol);
  }
  // KJ writes the connection headers ("Connection", "Upgrade"), then "Host", then the table's
  // "Accept", then the others in the order added; an empty value is left out.
  auto headers = kj_asio::HttpHeader::make();
  headers.set(kj_asio::HttpHeader::accept(), "application/capnp");
  headers.set(kj::HttpHeaderId::CONNECTION, "Upgrade");
  headers.set(kj::HttpHeaderId::HOST, kj::str(host_, ":", port_));
  headers.set(kj::HttpHeaderId::UPGRADE, toKj(upgrade));
  headers.add("Vornak.Client.WantsCntAndTriggersAsVectors", "true");
  // Sent when the option is on and left out otherwise, never sent as "false".
  if (qorVectorParsing_ == QorVectorParsing::on) {
    headers.add("Vornak.Client.WantsQorVectors", "true");
  }
  return headers;
}

Hopefully<KernelEndpoint> HttpProtocolUpgrade::parseResponse(kj::HttpClient::Response response) {
  // Boost maps a code that it does not know to a status of its own, which falls to the default
  // branch as an error.
  const auto code = boost::beast::http::int_to_status(response.statusCode);
  // Parsed before the status is looked at, so a malformed UUID or version fails an answer of any
  // status. The result holds copies and no longer depends on the reader.
  ParsedHeaders headers(*response.headers);
  switch (code) {
    case Status::switching_protocols:
      // Unread: what follows the head belongs to the new protocol.
      response.body = nullptr;
      co_return switchingProtocolsResponse(std::move(headers));
    case Status::ok:
      // A 200 means that the server did not switch this connection but described the kernel
      // instead.
      co_return co_await okResponse(code, std::move(headers), kj::mv(response.body));
    default:
      co_return co_await errorResponse(code, std::move(headers), kj::mv(response.body));
  }
}

KernelEndpoint HttpProtocolUpgrade::switchingProtocolsResponse(ParsedHeaders headers) {
  // The reader refers to the stream that is about to be given away, so it goes first. The caller
  // has already dropped the response body, which came from the reader. Exceptions thrown from here
  // on end up in parseResponse's promise.
  responseReader_ = nullptr;
  if (!headers.kernelUid) {
    boost::throw_exception(HttpError::uidHeaderMissing(), BOOST_CURRENT_LOCATION);
  }
  if (!headers.kernelVersion) {
    boost::throw_exception(HttpError::missingKernelVersion(), BOOST_CURRENT_LOCATION);
  }
  const auto protocol =
      std::visit(utils::ts::overloaded{
                     [](const Capnp&) { return ClientWireProtocol::capnp; },
                     [](const Binmsg&) { return ClientWireProtocol::binmsg; },
                     [](const Unsupported& text) -> ClientWireProtocol {
                       boost::throw_exception(HttpError::unsupportedUpgradeProtocol(text.value()),
                                              BOOST_CURRENT_LOCATION);
                     },
                     [](const Unspecified&) -> ClientWireProtocol {
                       boost::throw_exception(HttpError::missingUpgradeHeader(), BOOST_CURRENT_LOCATION);
                     },
                 },
                 headers.upgradeProtocol);
  // A protocol that was not offered would run the client's protocol over a stream that does not
  // speak it.
  if (std::find(wantedProtocols_.begin(), wantedProtocols_.end(), protocol) == wantedProtocols_.end()) {
    // Recognising a protocol is not enough: if the client offered capnp alone and the server picks
    // binmsg, the attempt ends here.
    boost::throw_exception(HttpError::unsupportedUpgradeProtocol(toString(protocol)), BOOST_CURRENT_LOCATION);
  }
  // The downcast holds because sendHttpRequest stored a HeadBoundaryStream in stream_. Releasing
  // it takes the connection out of the wrapper, and the new protocol starts right after the
  // response head.
  auto stream = HeadBoundaryStream::release(kj::mv(stream_).downcast<HeadBoundaryStream>());
  return KernelEndpoint{*headers.kernelUid, KernelStream{kj::mv(stream), protocol, *headers.kernelVersion}};
}

Hopefully<KernelEndpoint> HttpProtocolUpgrade::okResponse(Status status, ParsedHeaders headers,
                                                          kj::Own<kj::AsyncInputStream> body) {
  // Checked before the body is read, so a missing UUID wins over a bad body. A missing version is
  // no error on this path, unlike after a 101.
  if (!headers.kernelUid) {
    co_return wrapException(HttpError::uidHeaderMissing());
  }
  // A body that is untyped, of another type or unreadable ends the coroutine here, as does an
  // error sent by the orchestrator.
  auto descriptor = co_await tryParseResponseBody(status, headers.contentType, kj::mv(body));
  LogRecord(Severity::debug, "Protocol upgrade to {} rejected by the server.", descriptor);
  if (descriptor.port == 0) {
    co_return wrapException(HttpError::missingPort());
  }
  // The endpoint carries the descriptor and no stream; the HTTP connection stays behind in this
  // object and goes away with it.
  co_return KernelEndpoint{*headers.kernelUid, std::move(descriptor)};
}

}  // namespace vornak
