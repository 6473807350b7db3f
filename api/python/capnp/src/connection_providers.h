#pragma once

// Where the byte stream of a new RPC client comes from: a plain TCP connection, the data server
// through its hello block and protocol upgrade, or one end of an in-process pipe.
//
// A provider is built on the Python thread, moved to the worker inside the connect work item and
// called there exactly once, inside the worker's event loop, with the worker's network and timer.
// Providers never throw from their call: every failure is the error value of the `Hopefully`.

#include "core/move_only_function.h"
#include "io/protocol/session/client/destination_params.h"
#include "vornak/utils/kj/destructor_catcher.h"
#include "vornak/utils/kj/hopefully.h"

#include <kj/async-io.h>
#include <kj/string.h>
#include <kj/timer.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vornak::python {

// A limit on a whole connect: opening the stream and everything the worker then asks of the server
// before the client counts as connected. Runs out with "Execution of <description> took longer
// than <timeout>.".
struct ConnectDeadline {
  std::chrono::milliseconds timeout;
  std::string description;
};

// Any provider as the system holds it: the opening callable together with the limit that the
// worker applies to the whole connect (none for a pipe). Move-only; one thread at a time.
class ConnectionProvider {
 public:
  using Open =
      utils::ts::MoveOnlyFunction<kj_asio::Hopefully<kj::Own<kj::AsyncIoStream>>(kj::Network&, kj::Timer&)>;

  // An empty provider: calling it raises `std::bad_optional_access`.
  ConnectionProvider() = default;
  // Any opening callable with the limit of its connect.
  ConnectionProvider(Open open, std::optional<ConnectDeadline> deadline)
      : open_(std::move(open)), deadline_(std::move(deadline)) {}
  // One of the provider classes below, which name their own limit.
  template <typename P>
    requires requires(const P& provider) {
      { provider.deadline() } -> std::same_as<std::optional<ConnectDeadline>>;
    }
  ConnectionProvider(P provider) : deadline_(provider.deadline()) {
    open_ = Open(std::move(provider));
  }

  // Opens the stream; worker thread, inside its event loop, once.
  kj_asio::Hopefully<kj::Own<kj::AsyncIoStream>> operator()(kj::Network& network, kj::Timer& timer) {
    return open_(network, timer);
  }

  const std::optional<ConnectDeadline>& deadline() const noexcept { return deadline_; }

 private:
  Open open_;
  std::optional<ConnectDeadline> deadline_;
};

// A TCP connection to `host` and `port`. The host is resolved synchronously on the worker (IPv4,
// first address); `timeout` counts from the end of that resolution. A refused or unresolved
// connection is a `QNIOException`; the limit a `QNTimeoutException` naming "connection to
// <host>:<port>".
class PlainConnectionProvider {
 public:
  PlainConnectionProvider(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

  kj_asio::Hopefully<kj::Own<kj::AsyncIoStream>> operator()(kj::Network& network, kj::Timer& timer);
  // The same limit and description, for the whole connect.
  std::optional<ConnectDeadline> deadline() const;

 private:
  kj::String host;
  std::uint16_t port;
  std::chrono::milliseconds timeout;
};

// A connection to the data server at `host` and `port` for `destination`: hello block checked,
// upgrade to the capnp wire protocol with Qor vector data, product release differences allowed. One
// limit covers the whole set-up ("connection to the data-server"). A server that declines the
// upgrade fails with `ApiConnectionException` "The Server has an unsupported version. ...".
class KaltraConnectionProvider {
 public:
  KaltraConnectionProvider(std::string_view host, std::uint16_t port, DestinationParams destination,
                           std::chrono::milliseconds timeout);

  kj_asio::Hopefully<kj::Own<kj::AsyncIoStream>> operator()(kj::Network& network, kj::Timer& timer);
  std::optional<ConnectDeadline> deadline() const;

 private:
  kj::String host;
  std::uint16_t port;
  DestinationParams destination;
  std::chrono::milliseconds timeout;
};

// One end of an in-process pipe, handed out once; no limit.
class PipeConnectionProvider {
 public:
  explicit PipeConnectionProvider(kj::Own<kj::AsyncIoStream> stream) : stream(kj::mv(stream)) {}
  PipeConnectionProvider(PipeConnectionProvider&&) = default;

  // A new pair of connected in-process streams: the caller serves on one end and gives the other to
  // a `PipeConnectionProvider`. The streams belong to no event loop until first used.
  static kj::TwoWayPipe create();

  // The stream, moved out: a second call yields an empty stream.
  kj_asio::Hopefully<kj::Own<kj::AsyncIoStream>> operator()(kj::Network& network, kj::Timer& timer);
  std::optional<ConnectDeadline> deadline() const { return std::nullopt; }

 private:
  utils::DestructorCatcher<kj::Own<kj::AsyncIoStream>> stream;
};

}  // namespace vornak::python
