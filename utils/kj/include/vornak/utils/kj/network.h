#pragma once

// Between the KJ network layer, Boost.Asio's address types and the system's value-or-error
// results. Everything runs on the event-loop thread that owns the network, streams and receivers
// passed in.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include <kj/async-io.h>
#include <kj/io.h>
#include <kj/timer.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/exception_or.h"
#include "vornak/utils/kj/hopefully.h"

namespace vornak::kj_asio {

// Opens a TCP connection to `host` (a name or an address text) and `port`.
//
// The name is resolved synchronously, IPv4 only, blocking the event-loop thread (and every other
// task of the loop) until the system's resolver answers; only the first address found is tried.
// Failures are values, never rejections: an unresolved name gives a `QNIOException` "Unable to
// resolve server address '<host>'", a failed connection a `QNIOConnectionResetException` "Could
// not connect to <host>:<port>. Details: <KJ description>". A time limit is the caller's business
// (`preciseTimeoutAfter`).
Hopefully<kj::Own<kj::AsyncIoStream>> connect(kj::Network& network, kj::StringPtr host, std::uint16_t port);

// Fill the whole buffer / write the whole buffer. Any KJ failure, an early end of the stream
// included, becomes an error holding a `QNIOConnectionResetException` "Issues connecting to the
// server: <KJ description>". The buffer must outlive the promise.
kj::Promise<ExceptionOr<void>> read(kj::AsyncInputStream& stream, kj::ArrayPtr<unsigned char> buffer);
kj::Promise<ExceptionOr<void>> write(kj::AsyncOutputStream& stream, kj::ArrayPtr<const unsigned char> buffer);

// A Boost address and port, or endpoint, as a KJ address of `network` (an IPv6 scope id is not
// carried over).
kj::Own<kj::NetworkAddress> convertAddress(kj::Network& network, const boost::asio::ip::address& address,
                                           std::uint16_t port);
kj::Own<kj::NetworkAddress> convertAddress(kj::Network& network,
                                           const boost::asio::ip::tcp::endpoint& endpoint);
// An IPv4 or IPv6 socket address as a Boost endpoint; any other family throws `vornak::Exception`
// "Unsupported address family".
boost::asio::ip::tcp::endpoint convertAddress(const sockaddr* address);

// The local endpoint of a listening socket and the remote endpoint of a connected one. A stream
// that is not a socket (an in-process pipe) throws KJ's exception.
boost::asio::ip::tcp::endpoint getBindEndpoint(kj::ConnectionReceiver& receiver);
boost::asio::ip::tcp::endpoint getPeerEndpoint(kj::AsyncIoStream& stream);

// How long, and how much, a connection that ends for a reason reads and throws away once it has
// written the reason and shut down its sending half, before it closes (a lingering close). A socket
// closed while what the peer sent lies unread in it answers with a reset, which may overtake what
// was written last and make the peer's read fail before it reaches the reason. Meanwhile the peer
// reads what it was sent and closes its end, which ends the lingering at once.
struct LingeringClose {
  static constexpr kj::Duration time = 5 * kj::SECONDS;
  static constexpr std::size_t bytes = 16 * 1024 * 1024;
};

// Reads from `stream` and throws the bytes away until the peer ends its side, reading fails,
// `LingeringClose::bytes` have been read or `LingeringClose::time` on `timer` has passed, whichever
// comes first; never fails. Holds a 64 KiB buffer meanwhile. `stream` and `timer` must outlive the
// promise; cancelling it stops the reading.
kj::Promise<void> lingerBeforeClose(kj::AsyncInputStream& stream, kj::Timer& timer);

// A duplicate of the stream's descriptor, the stream itself being destroyed (closing its own
// descriptor). A stream without a descriptor, or a failing `dup`, logs why and gives nothing; the
// caller's stream is then left untouched.
std::optional<kj::AutoCloseFd> duplicateFdAndCloseOriginal(kj::Own<kj::AsyncIoStream>&& stream);

}  // namespace vornak::kj_asio
