/*
 * Opens the byte stream beneath an RPC client by TCP, by an HTTP upgrade at the data server, or by
 * handing over one end of a pipe. The two network providers apply their timeout while opening and
 * report it again through `deadline()`, so that the worker can limit the whole connect. The pipe
 * uses neither network nor timer.
 */
#include "api/python/capnp/src/connection_providers.h"

#include "core/client_exceptions.h"
#include "io/protocol/session/client-async/async_client_http_upgrade.h"
#include "vornak/utils/kj/network.h"
#include "vornak/utils/kj/precise_timeout.h"

#include <fmt/format.h>

#include <variant>
#include <vector>

namespace vornak::python {

namespace {

// Named only by `deadline()`: `attemptUpgrade` gets no description, and its own timeout is
// expected to use the same words. Changing them here alone would make the two limits read
// differently.
constexpr const char* dataServerDescription = "connection to the data-server";
constexpr const char* unsupportedVersionText =
    "The Server has an unsupported version. This usually means that the data-server version is older than "
    "the client version. Please make sure client and server are on the same Kaltra version.";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Plain TCP

PlainConnectionProvider::PlainConnectionProvider(const std::string& host, std::uint16_t port,
                                                 std::chrono::milliseconds timeout)
    : host(kj::heapString(host.data(), host.size())), port(port), timeout(timeout) {}

kj_asio::Hopefully<kj::Own<kj::AsyncIoStream>> PlainConnectionProvider::operator()(kj::Network& network,
                                                                                   kj::Timer& timer) {
  // Resolves before it returns, so the limit below starts after the resolution.
  auto connecting = kj_asio::connect(network, host, port);
  // `deadline()` returns a value on every path here, so it can be dereferenced unchecked. Both
  // limits thereby share one text.
  return preciseTimeoutAfter(timer, timeout, std::move(connecting), deadline()->description);
}

std::optional<ConnectDeadline> PlainConnectionProvider::deadline() const {
  return ConnectDeadline{timeout, fmt::format("connection to {}:{}", host.cStr(), port)};
}

// ---------------------------------------------------------------------------------------------
// Data server

KaltraConnectionProvider::KaltraConnectionProvider(std::string_view host, std::uint16_t port,
                                                   DestinationParams destination,
                                                   std::chrono::milliseconds timeout)
    : host(kj::heapString(host.data(), host.size())),
      port(port),
      destination(std::move(destination)),
      timeout(timeout) {}

// A coroutine that reaches `host`, `port` and `destination` through `this` and holds `network` and
// `timer` by reference, so all of them must stay alive until the result settles.
kj_asio::Hopefully<kj::Own<kj::AsyncIoStream>> KaltraConnectionProvider::operator()(kj::Network& network,
                                                                                    kj::Timer& timer) {
  KernelEndpoint endpoint = co_await HttpProtocolUpgrade::attemptUpgrade(
      network, timer, host, port, destination, HandshakeBehavior::checked, timeout,
      {ClientWireProtocol::capnp}, QorVectorParsing::on, OnKaltraVersionMismatch::accept,
      kj::Own<kj::AsyncIoStream>());
  // Only the `KernelStream` alternative carries an upgraded stream. A server that answers with a
  // descriptor instead leaves another alternative and falls through to the throw.
  if (auto* upgraded = std::get_if<KernelStream>(&endpoint.connection)) {
    co_return kj::mv(upgraded->stream);
  }
  // Thrown inside the coroutine, this becomes the error of the returned `Hopefully` and does not
  // leave the call itself.
  throw ApiConnectionException(unsupportedVersionText);
}

std::optional<ConnectDeadline> KaltraConnectionProvider::deadline() const {
  return ConnectDeadline{timeout, dataServerDescription};
}

// ---------------------------------------------------------------------------------------------
// In-process pipe

kj::TwoWayPipe PipeConnectionProvider::create() {
  return kj::newTwoWayPipe();
}

kj_asio::Hopefully<kj::Own<kj::AsyncIoStream>> PipeConnectionProvider::operator()(kj::Network& /*network*/,
                                                                                  kj::Timer& /*timer*/) {
  // A result that is ready at once: nothing is awaited.
  return ExceptionOr<kj::Own<kj::AsyncIoStream>>(kj::mv(*stream));
}

}  // namespace vornak::python
