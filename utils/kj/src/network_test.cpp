/*
 * Exercises the network helpers against loopback sockets and KJ's in-memory pipes. One thread runs
 * the KJ loop and serves both ends of a connection, so an operation that needs the other end is
 * started first and waited for later. Sockets are used where ports, endpoints or descriptors
 * matter; pipes are used where a test needs an exact ending or a stream without a descriptor.
 * Expected failures arrive as error values and are compared by type and message, except in the
 * address conversion, which throws.
 */
#include "vornak/utils/kj/network.h"

#include <fcntl.h>
#include <sys/un.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "core/test_error_message.h"
#include "logging/src/test_capture_sink.h"
#include "vornak/utils/kj/async.h"

namespace vornak::kj_asio {
namespace {

using boost::asio::ip::make_address;
using testing::errorMessage;

class NetworkTest : public ::testing::Test {
 protected:
  // Without a port in `address`, the hint 0 lets the system pick a free one, which the tests then
  // read with `getPort`.
  kj::Own<kj::ConnectionReceiver> listen(kj::StringPtr address) {
    return network.parseAddress(address, 0).wait(waitScope)->listen();
  }

  // Both ends of a loopback connection opened through `connect`: the client's, then the server's.
  std::pair<kj::Own<kj::AsyncIoStream>, kj::Own<kj::AsyncIoStream>> connectedPair() {
    auto receiver = listen("127.0.0.1");
    // Waiting for the client before accepting does not block forever: the system completes a
    // connection to a listening socket and queues it for `accept`.
    auto client = connect(network, "127.0.0.1", static_cast<std::uint16_t>(receiver->getPort()))
                      .promise()
                      .wait(waitScope)
                      .unwrap();
    return {kj::mv(client), receiver->accept().wait(waitScope)};
  }

  // The two references below point into the executor, so it has to be declared first.
  ThreadLocalExecutor<AsyncBehavior::primary> executor;
  kj::WaitScope& waitScope = executor.waitScope();
  kj::Network& network = executor.ioProvider().network();
};

TEST_F(NetworkTest, ConnectReachesALoopbackListenerAndCarriesBytesBothWays) {
  auto [client, server] = connectedPair();

  const unsigned char hello[] = {'h', 'e', 'l', 'l', 'o'};
  // Five bytes fit into the socket's buffer, so this write ends although nobody reads yet.
  write(*client, kj::arrayPtr(hello, sizeof(hello))).wait(waitScope).unwrap();
  unsigned char received[sizeof(hello)] = {};
  read(*server, kj::arrayPtr(received, sizeof(received))).wait(waitScope).unwrap();

  EXPECT_EQ(std::string(received, received + sizeof(received)), "hello");
}

TEST_F(NetworkTest, ConnectToAClosedPortFailsWithTheHostAndPortInTheMessage) {
  std::uint16_t port = 0;
  {
    // The listener closes at the end of this block, which leaves a port number that was free a
    // moment ago and has no listener.
    auto receiver = listen("127.0.0.1");
    port = static_cast<std::uint16_t>(receiver->getPort());
  }
  auto result = connect(network, "127.0.0.1", port).promise().wait(waitScope);

  const std::string prefix = "Could not connect to 127.0.0.1:" + std::to_string(port) + ". Details: ";
  const auto message = errorMessage<QNIOConnectionResetException>(std::move(result));
  EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
  EXPECT_GT(message.size(), prefix.size()) << "the KJ description is missing";
}

TEST_F(NetworkTest, ConnectToANameWithoutIpv4AddressFailsAsUnresolved) {
  // Both are refused by the system's resolver itself, so the test sends no name query anywhere.
  for (std::string host : {"bad host name", "::1"}) {
    SCOPED_TRACE(host);
    // `::1` is a valid address of the wrong family: `resolveFirst` asks for IPv4 alone, so it
    // fails just as the malformed name does.
    auto result = connect(network, host.c_str(), 80).promise().wait(waitScope);
    EXPECT_EQ(errorMessage<QNIOException>(std::move(result)),
              "Unable to resolve server address '" + host + "'");
  }
}

TEST_F(NetworkTest, ReadAndWriteTurnConnectionFailuresIntoErrorValues) {
  struct Case {
    std::string name;
    bool reading;
  };
  for (const auto& c : {Case{"stream ends before the buffer is full", true}, Case{"peer is gone", false}}) {
    SCOPED_TRACE(c.name);
    auto pipe = kj::newTwoWayPipe();
    unsigned char buffer[4] = {'a', 'b', 'c', 'd'};
    ExceptionOr<void> result = ok();
    if (c.reading) {
      // An in-memory pipe hands bytes over only to a waiting reader.
      auto reading = read(*pipe.ends[0], kj::arrayPtr(buffer, sizeof(buffer)));
      // Two of the four bytes arrive before the end is dropped, so the pending read must fail
      // instead of reporting a short count.
      pipe.ends[1]->write(buffer, 2).wait(waitScope);
      pipe.ends[1] = nullptr;
      result = reading.wait(waitScope);
    } else {
      // With the other end gone before the write starts, no reader can ever take the bytes.
      pipe.ends[1] = nullptr;
      result = write(*pipe.ends[0], kj::arrayPtr(buffer, sizeof(buffer))).wait(waitScope);
    }
    const std::string prefix = "Issues connecting to the server: ";
    const auto message = errorMessage<QNIOConnectionResetException>(std::move(result));
    EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
  }
}

TEST_F(NetworkTest, EndpointsOfLoopbackConnectionsAreReadFromTheirSockets) {
  for (std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    // KJ needs brackets around an IPv6 literal to tell its colons from the one before a port;
    // Boost's `make_address` takes it bare.
    auto receiver = listen(host == "::1" ? "[::1]" : host.c_str());
    const auto port = static_cast<std::uint16_t>(receiver->getPort());
    // The address is converted directly because `connect` resolves names to IPv4 only and could
    // not reach `::1`.
    auto client = convertAddress(network, make_address(host), port)->connect().wait(waitScope);
    auto server = receiver->accept().wait(waitScope);

    EXPECT_EQ(getBindEndpoint(*receiver), boost::asio::ip::tcp::endpoint(make_address(host), port));
    EXPECT_EQ(getPeerEndpoint(*client), boost::asio::ip::tcp::endpoint(make_address(host), port));
    // The client's own port was chosen by the system, so only the address can be predicted.
    EXPECT_EQ(getPeerEndpoint(*server).address(), make_address(host));
  }
}

TEST_F(NetworkTest, BoostAddressesBecomeKjAddressesWithTheirPort) {
  struct Case {
    std::string address;
    std::uint16_t port;
    std::string kjText;
  };
  // The port shows a missing byte swap: 80 is 0x0050 and would print as 20480, which is 0x5000.
  // Both overloads must give the same text.
  for (const auto& c : {Case{"10.1.2.3", 80, "10.1.2.3:80"}, Case{"fe80::1", 443, "[fe80::1]:443"}}) {
    EXPECT_EQ(convertAddress(network, make_address(c.address), c.port)->toString(), c.kjText.c_str());
    EXPECT_EQ(
        convertAddress(network, boost::asio::ip::tcp::endpoint(make_address(c.address), c.port))->toString(),
        c.kjText.c_str());
  }
}

// The lingering close reads until the peer closes its end, or until it has thrown away its bound of
// bytes while the peer still sends; it does not wait for the peer to read anything.
TEST_F(NetworkTest, ALingeringCloseEndsWhenThePeerClosesOrPastItsBytes) {
  kj::Timer& timer = executor.ioProvider().timer();
  {
    auto pipe = kj::newTwoWayPipe();
    auto lingering = lingerBeforeClose(*pipe.ends[0], timer);
    const kj::StringPtr text = "what the peer still sends";
    pipe.ends[1]->write(text.begin(), text.size()).wait(waitScope);
    // `poll` runs the loop without blocking. The text has been read by now, but neither the end of
    // the stream nor the bound has been reached.
    EXPECT_FALSE(lingering.poll(waitScope));
    // The drain's next read returns 0, which ends it long before the timer would.
    pipe.ends[1]->shutdownWrite();
    EXPECT_TRUE(lingering.poll(waitScope)) << "the peer closed its end";
    lingering.wait(waitScope);
  }
  {
    auto [client, server] = connectedPair();
    auto lingering = lingerBeforeClose(*server, timer);
    auto chunk = kj::heapArray<kj::byte>(1024 * 1024);
    kj::Promise<void> sending = kj::READY_NOW;  // past the bound, more than the socket buffers take
    // With chunks of 1 MiB, this queues at least 64 MiB beyond the bound. Once the drain stops,
    // the surplus fills the socket buffers and the remaining writes cannot finish.
    for (std::size_t sent = 0; sent < LingeringClose::bytes + 64 * chunk.size(); sent += chunk.size()) {
      sending = sending.then([&client, &chunk]() { return client->write(chunk.begin(), chunk.size()); });
    }
    // KJ runs a chain of continuations only when something waits for it; this lets the writes go
    // on while only `lingering` is polled.
    sending = sending.eagerlyEvaluate(nullptr);
    EXPECT_TRUE(lingering.poll(waitScope)) << "read on past its bound of bytes";
    lingering.wait(waitScope);
    EXPECT_FALSE(sending.poll(waitScope)) << "the peer's bytes past the bound were read";
  }
}

TEST(SocketAddressTest, OnlyIpFamiliesConvertToEndpoints) {
  // `convertAddress` looks at the family before it copies anything, so this address is refused
  // without being read as an IP one.
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  try {
    convertAddress(reinterpret_cast<const sockaddr*>(&local));
    ADD_FAILURE() << "a UNIX socket address was converted";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unsupported address family");
  }
}

TEST_F(NetworkTest, DuplicatingTheDescriptorOfASocketClosesTheOriginalStream) {
  auto [client, server] = connectedPair();
  int original = -1;
  KJ_IF_MAYBE (fd, client->getFd()) {
    // Noted now, since the stream that knows the number is gone after the call.
    original = *fd;
  }

  auto duplicate = duplicateFdAndCloseOriginal(kj::mv(client));

  ASSERT_TRUE(duplicate.has_value());
  EXPECT_NE(duplicate->get(), original);
  // `F_GETFD` fails on a closed number. The check relies on nothing having opened a descriptor in
  // between, as the system hands out the lowest free number.
  EXPECT_EQ(::fcntl(original, F_GETFD), -1) << "the original descriptor is still open";
  // Shows that closing the first descriptor did not close the connection.
  EXPECT_EQ(::write(duplicate->get(), "x", 1), 1);
}

TEST_F(NetworkTest, AStreamWithoutDescriptorIsLeftUntouched) {
  logging::testing::CaptureSink capture;
  auto pipe = kj::newTwoWayPipe();

  EXPECT_FALSE(duplicateFdAndCloseOriginal(kj::mv(pipe.ends[0])).has_value());

  // `kj::mv` is only a cast, so the pointer stays set unless the function takes the stream. The
  // byte sent below shows that the pipe still works too.
  ASSERT_NE(pipe.ends[0].get(), nullptr);
  EXPECT_EQ(
      capture.lines(),
      std::vector<std::string>{"debug|Fd cannot be duplicated. Stream is not backed by a file descriptor."});
  char received = 0;
  auto reading = pipe.ends[1]->read(&received, 1);
  pipe.ends[0]->write("x", 1).wait(waitScope);
  reading.wait(waitScope);
  EXPECT_EQ(received, 'x');
}

}  // namespace
}  // namespace vornak::kj_asio
