/*
 * Opens KJ connections by host name, translates addresses between Boost.Asio and KJ, and turns
 * stream failures into error values. `connect` resolves the name to one IPv4 endpoint, converts it
 * to a KJ address and returns either the stream or an error, and `read` and `write` report
 * failures in the same way. The endpoint getters go the other way, from a raw socket address to a
 * Boost endpoint, and throw for a family that is not IP. At the end of a stream's life, it can be
 * drained within bounds or exchanged for a bare descriptor.
 */
#include "vornak/utils/kj/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <source_location>
#include <string>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "core/exceptions.h"
#include "core/string_view_conv.h"
#include "logging/src/logger.h"

namespace vornak::kj_asio {
namespace {

using boost::asio::ip::tcp;

std::string describe(const kj::Exception& exception) {
  return std::string(
      std::string_view(StringViewConv<StringTermination::nullTerminated>(exception.getDescription())));
}

// The KJ type of the failure is dropped here: a disconnect and any other failure become the same
// exception and differ only in their text.
ExceptionOr<void> connectivityIssues(const kj::Exception& exception) {
  return wrapException(
      QNIOConnectionResetException("Issues connecting to the server: " + describe(exception)));
}

// The first IPv4 address of `host`, or nothing when the resolver finds none.
std::optional<tcp::endpoint> resolveFirst(const std::string& host, std::uint16_t port) {
  // The synchronous `resolve` needs no run of this context, but it blocks the calling thread until
  // the resolver answers.
  boost::asio::io_context context;
  tcp::resolver resolver(context);
  try {
    // all_matching alone: Boost's default address_configured would hide loopback-only set-ups.
    const auto results = resolver.resolve(tcp::v4(), host, std::to_string(port), tcp::resolver::all_matching);
    if (!results.empty()) {
      return results.begin()->endpoint();
    }
  } catch (const boost::system::system_error&) {
  }
  // An empty result and a resolver error both end here, so `connect` has a single kind of failure
  // to report.
  return std::nullopt;
}

// The default argument is evaluated where the function is called, so the exception names the
// converter's line and not one in here.
[[noreturn]] void throwUnsupportedFamily(
    std::string message, const std::source_location& location = std::source_location::current()) {
  vornak::detail::throwWithLocation(Exception(std::move(message)), location);
}

// Reads and throws away up to `left` bytes, until the stream ends or fails.
kj::Promise<void> drain(kj::AsyncInputStream& stream, kj::ArrayPtr<kj::byte> buffer, std::size_t left) {
  try {
    while (left > 0) {
      // A minimum of 1 returns as soon as anything arrives, which leaves 0 to mean the end of the
      // stream. The maximum keeps `left` from wrapping: with 100 bytes left and a 64 KiB buffer,
      // at most 100 are asked for.
      const std::size_t read = co_await stream.tryRead(buffer.begin(), 1, std::min(buffer.size(), left));
      if (read == 0) {
        co_return;
      }
      left -= read;
    }
  } catch (const kj::Exception&) {
    // A reset, or the stream already gone: nothing more will arrive either way.
  }
}

}  // namespace

kj::Promise<void> lingerBeforeClose(kj::AsyncInputStream& stream, kj::Timer& timer) {
  auto buffer = kj::heapArray<kj::byte>(64 * 1024);
  auto drained = drain(stream, buffer, LingeringClose::bytes);
  // Whichever of the timer and the drain ends first cancels the other. The buffer is attached
  // outermost, so it outlives a cancelled read into it; moving the array does not move its bytes,
  // so the drain's pointer stays valid. The caller keeps `stream` alive until the promise is done.
  return timer.afterDelay(LingeringClose::time).exclusiveJoin(kj::mv(drained)).attach(kj::mv(buffer));
}

Hopefully<kj::Own<kj::AsyncIoStream>> connect(kj::Network& network, kj::StringPtr host, std::uint16_t port) {
  using Result = ExceptionOr<kj::Own<kj::AsyncIoStream>>;
  // `host` is only a view, and the error handler below needs the text after this function has
  // returned.
  std::string hostText(host.cStr(), host.size());
  const auto endpoint = resolveFirst(hostText, port);
  if (!endpoint) {
    return Result(wrapException(QNIOException("Unable to resolve server address '" + hostText + "'")));
  }
  auto address = convertAddress(network, *endpoint);
  auto connecting = address->connect();
  // The address is kept alive until the attempt made from it has ended.
  return connecting.attach(kj::mv(address))
      .then([](kj::Own<kj::AsyncIoStream>&& stream) { return Result(kj::mv(stream)); },
            [hostText = std::move(hostText), port](kj::Exception&& exception) {
              return Result(wrapException(QNIOConnectionResetException(fmt::format(
                  "Could not connect to {}:{}. Details: {}", hostText, port, describe(exception)))));
            });
}

// KJ's `read` completes only with a full buffer, so a stream that ends early becomes an error too.
// Nothing is copied: stream and buffer must outlive the promise, as in `write`.
kj::Promise<ExceptionOr<void>> read(kj::AsyncInputStream& stream, kj::ArrayPtr<unsigned char> buffer) {
  return stream.read(buffer.begin(), buffer.size())
      .then([]() { return ok(); }, [](kj::Exception&& exception) { return connectivityIssues(exception); });
}

kj::Promise<ExceptionOr<void>> write(kj::AsyncOutputStream& stream,
                                     kj::ArrayPtr<const unsigned char> buffer) {
  return stream.write(buffer.begin(), buffer.size())
      .then([]() { return ok(); }, [](kj::Exception&& exception) { return connectivityIssues(exception); });
}

kj::Own<kj::NetworkAddress> convertAddress(kj::Network& network, const boost::asio::ip::address& address,
                                           std::uint16_t port) {
  if (address.is_v4()) {
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    const auto bytes = address.to_v4().to_bytes();
    // `to_bytes` already gives network order, so the address is copied as it is; only the port
    // needs `htons`, which stores 80 as the bytes 00 50.
    std::memcpy(&socketAddress.sin_addr, bytes.data(), bytes.size());
    return network.getSockaddr(&socketAddress, sizeof(socketAddress));
  }
  if (address.is_v6()) {
    sockaddr_in6 socketAddress{};
    socketAddress.sin6_family = AF_INET6;
    socketAddress.sin6_port = htons(port);
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(&socketAddress.sin6_addr, bytes.data(), bytes.size());
    return network.getSockaddr(&socketAddress, sizeof(socketAddress));
  }
  throwUnsupportedFamily("Unsupported address family (" + address.to_string() + ")");
}

kj::Own<kj::NetworkAddress> convertAddress(kj::Network& network, const tcp::endpoint& endpoint) {
  return convertAddress(network, endpoint.address(), endpoint.port());
}

// No length is passed, so `address` must have room for the whole structure of its family. Copying
// into a local structure avoids reading through a pointer of another type.
tcp::endpoint convertAddress(const sockaddr* address) {
  switch (address->sa_family) {
    case AF_INET6: {
      sockaddr_in6 socketAddress;
      std::memcpy(&socketAddress, address, sizeof(socketAddress));
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &socketAddress.sin6_addr, bytes.size());
      return {boost::asio::ip::address_v6(bytes), ntohs(socketAddress.sin6_port)};
    }
    case AF_INET: {
      sockaddr_in socketAddress;
      std::memcpy(&socketAddress, address, sizeof(socketAddress));
      // Boost takes an IPv4 integer in host order: the bytes 7f 00 00 01 become 0x7f000001, that
      // is 127.0.0.1. The IPv6 branch passes bytes and needs no swap.
      return {boost::asio::ip::address_v4(ntohl(socketAddress.sin_addr.s_addr)),
              ntohs(socketAddress.sin_port)};
    }
    default:
      throwUnsupportedFamily("Unsupported address family");
  }
}

tcp::endpoint getBindEndpoint(kj::ConnectionReceiver& receiver) {
  // Large enough for either IP family, with its size passed in as the capacity.
  sockaddr_storage storage{};
  auto length = static_cast<kj::uint>(sizeof(storage));
  receiver.getsockname(reinterpret_cast<sockaddr*>(&storage), &length);
  return convertAddress(reinterpret_cast<const sockaddr*>(&storage));
}

tcp::endpoint getPeerEndpoint(kj::AsyncIoStream& stream) {
  sockaddr_storage storage{};
  auto length = static_cast<kj::uint>(sizeof(storage));
  stream.getpeername(reinterpret_cast<sockaddr*>(&storage), &length);
  return convertAddress(reinterpret_cast<const sockaddr*>(&storage));
}

// The stream is taken only on success; when nothing is returned, the caller still owns it, open.
std::optional<kj::AutoCloseFd> duplicateFdAndCloseOriginal(kj::Own<kj::AsyncIoStream>&& stream) {
  KJ_IF_MAYBE (fd, stream->getFd()) {
    const int duplicate = ::dup(*fd);
    if (duplicate < 0) {
      logging::detail::LogRecord(logging::Severity::warning) << "Creation of duplicated socket failed.";
      return std::nullopt;
    }
    // The local destroys the stream as the function returns, after the duplicate exists, so the
    // connection itself stays open.
    auto closing = kj::mv(stream);
    return kj::AutoCloseFd(duplicate);
  }
  logging::detail::LogRecord(logging::Severity::debug)
      << "Fd cannot be duplicated. Stream is not backed by a file descriptor.";
  return std::nullopt;
}

}  // namespace vornak::kj_asio
