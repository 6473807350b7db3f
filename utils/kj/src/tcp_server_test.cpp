/*
 * Runs TcpServer against real loopback sockets, and against a scripted receiver where accepts have
 * to fail. Server and clients share one thread and one event loop, which turns only while a test
 * waits; waiting for a client's reply therefore also drives the server. Some tests use a handler
 * that just keeps the streams, others serve echo calls to show that a connection works end to end.
 * Handlers are declared before the server that calls them, so they are destroyed after it.
 */
#include "vornak/utils/kj/tcp_server.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kj/debug.h>

#include "core/exceptions.h"
#include "logging/src/test_capture_sink.h"
#include "test_echo_server.h"
#include "vornak/utils/kj/network.h"
#include "vornak/utils/kj/rpc_client.h"
#include "vornak/utils/kj/rpc_server.h"

namespace vornak::kj_asio {
namespace {

using boost::asio::ip::make_address;

// Keeps the accepted streams; throws instead for the first `failures` of them.
class RecordingHandler final : public ConnectionHandler {
 public:
  explicit RecordingHandler(int failures = 0) : failures(failures) {}

  std::vector<kj::Own<kj::AsyncIoStream>> streams;

 protected:
  void doNewConnection(kj::Own<kj::AsyncIoStream>&& stream, boost::property_tree::ptree&&) override {
    // Throws before the stream is taken, so a refused connection never shows up in `streams`.
    if (failures > 0) {
      --failures;
      throw std::runtime_error("handler refused");
    }
    streams.push_back(kj::mv(stream));
  }
  // TcpServer hands over streams, so the descriptor form has nothing to do here.
  void doNewConnection(kj::AutoCloseFd&&, boost::property_tree::ptree&&) override {}

 private:
  int failures;
};

// A listening socket whose accepts go as `script` says, one character each: 'x' fails as running
// out of the process's descriptors does, 'y' as running out of the system's, '.' hands out a pipe
// end; once the script is done, accepts wait for good.
class FlakyReceiver final : public kj::ConnectionReceiver {
 public:
  explicit FlakyReceiver(std::string script) : script(std::move(script)) {}

  kj::Promise<kj::Own<kj::AsyncIoStream>> accept() override {
    // Checked before the counter moves, so waiting accepts are not counted and `accepts` stops at
    // the script's length.
    if (accepts == script.size()) {
      return kj::NEVER_DONE;
    }
    switch (script[accepts++]) {
      case 'x':
        return KJ_EXCEPTION(OVERLOADED, "accept: Too many open files");
      case 'y':
        return KJ_EXCEPTION(OVERLOADED, "accept: Too many open files in system");
    }
    auto pipe = kj::newTwoWayPipe();
    // The other end is dropped with `pipe`; that is enough where only the number of streams
    // matters.
    return kj::mv(pipe.ends[0]);
  }
  kj::uint getPort() override { return 4242; }

  std::size_t accepts = 0;

 private:
  std::string script;
};

class TcpServerTest : public ::testing::Test {
 protected:
  // The address carries no port, so the 0 applies and the system chooses a free one.
  kj::Own<kj::ConnectionReceiver> listen(kj::StringPtr address) {
    return network.parseAddress(address, 0).wait(waitScope)->listen();
  }

  Hopefully<kj::Own<kj::AsyncIoStream>> connectTo(std::uint16_t port) {
    return connect(network, "127.0.0.1", port);
  }

  // Lets the loop run, I/O included, until the handler holds `count` streams.
  void waitForStreams(const RecordingHandler& handler, std::size_t count) {
    // The count has to be reachable, as the loop has no other way out.
    while (handler.streams.size() < count) {
      executor.ioProvider().timer().afterDelay(1 * kj::MILLISECONDS).wait(waitScope);
    }
  }

  std::string echoOver(kj::Own<kj::AsyncIoStream>&& stream, const char* text) {
    RpcClient client(kj::mv(stream), capnp::ReaderOptions());
    return testing::echo(client.getMain(), waitScope, text);
  }

  // Comes first because the two references below are taken from it.
  ThreadLocalExecutor<AsyncBehavior::primary> executor;
  kj::WaitScope& waitScope = executor.waitScope();
  kj::Network& network = executor.ioProvider().network();
  logging::testing::CaptureSink capture;
};

TEST_F(TcpServerTest, AServerOnAPortZeroReceiverReportsTheRealPortAtOnceAndServesRpc) {
  auto receiver = listen("127.0.0.1");
  const auto chosen = static_cast<std::uint16_t>(receiver->getPort());
  SingleCapabilityRpcServer rpc(kj::heap<testing::EchoServer>(), capnp::ReaderOptions());

  TcpServer server(network, kj::mv(receiver), rpc, "test server");

  // Nothing has waited since the constructor, so these values and the log line must have been set
  // within it.
  EXPECT_EQ(server.port(), chosen);
  EXPECT_NE(server.port(), 0);
  EXPECT_EQ(server.bindAddress(), make_address("127.0.0.1"));
  EXPECT_FALSE(server.openMode());
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"status|Starting TCP listen loop"});
  EXPECT_EQ(echoOver(connectTo(server.port()).promise().wait(waitScope).unwrap(), "over TCP"), "over TCP");
}

TEST_F(TcpServerTest, AServerThatDoesNotListenYetShowsPortZeroOnAllInterfaces) {
  RecordingHandler handler;
  TcpServer server(network, handler, "idle server");

  EXPECT_EQ(server.port(), 0);
  EXPECT_EQ(server.bindAddress(), make_address("0.0.0.0"));
  EXPECT_TRUE(server.openMode());
}

TEST_F(TcpServerTest, OpenModeDependsOnWhetherTheAddressIsLoopback) {
  struct Case {
    std::string address;
    bool open;
  };
  RecordingHandler handler;
  for (const auto& c :
       {Case{"127.0.0.1", false}, Case{"::1", false}, Case{"0.0.0.0", true}, Case{"::", true}}) {
    SCOPED_TRACE(c.address);
    // Port 0 gives each case a free port, so the cases do not depend on a fixed one.
    TcpServer server(network, handler, "mode server", {}, make_address(c.address), 0);
    EXPECT_EQ(server.bindAddress(), make_address(c.address));
    EXPECT_EQ(server.openMode(), c.open);
  }
}

TEST_F(TcpServerTest, ChangingTheOpenModeRebindsOnTheSamePort) {
  RecordingHandler handler;
  TcpServer server(network, handler, "mode server", {}, make_address("127.0.0.1"), 0);
  // Port 0 was asked for, so this is the port the system chose, and both rebinds below must keep
  // it.
  const auto port = server.port();

  server.changeOpenMode(true);
  EXPECT_TRUE(server.openMode());
  EXPECT_EQ(server.bindAddress(), make_address("0.0.0.0"));
  EXPECT_EQ(server.port(), port);

  server.changeOpenMode(false);
  // Asking for the mode already in force returns early and leaves the listening socket alone.
  server.changeOpenMode(false);
  EXPECT_FALSE(server.openMode());
  EXPECT_EQ(server.bindAddress(), make_address("127.0.0.1"));
  EXPECT_EQ(server.port(), port);

  // Address and port are only stored values; a connection that reaches the handler shows that the
  // last loop really accepts.
  auto stream = connectTo(port).promise().wait(waitScope).unwrap();
  waitForStreams(handler, 1);
}

TEST_F(TcpServerTest, AHandlerThatThrowsIsLoggedAndTheNextConnectionIsHandedOver) {
  RecordingHandler handler(1);
  TcpServer server(network, handler, "test server", {}, make_address("127.0.0.1"), 0);

  // The client connects even though the handler will throw: the system completes the connection
  // before the server accepts it.
  auto refused = connectTo(server.port()).promise().wait(waitScope).unwrap();
  auto accepted = connectTo(server.port()).promise().wait(waitScope).unwrap();
  waitForStreams(handler, 1);

  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"status|Starting TCP listen loop",
                                      "error|Failed to handle new TCP connection: handler refused"}));
}

TEST_F(TcpServerTest, FailingAcceptsAreLoggedOncePerEpisodeAndRetriedAfterAPause) {
  RecordingHandler handler;
  // Two episodes of running out of descriptors, each ended by a connection that is served; the
  // second changes its error on the way.
  auto receiver = kj::heap<FlakyReceiver>("xxx.xy.");
  // The server takes over the receiver, so this reference is good only while the server's loop
  // keeps it.
  auto& flaky = *receiver;
  TcpServer server(network, kj::mv(receiver), handler, "flaky server");

  // Nothing is due yet: the loop waits on the timer instead of accepting again at once.
  for (int i = 0; i < 10; ++i) {
    kj::evalLast([] {}).wait(waitScope);
  }
  // The one accept was made inside the constructor and used up the script's first character.
  EXPECT_EQ(flaky.accepts, 1u);

  waitForStreams(handler, 2);
  // The second stream comes from the last of the script's seven characters, so the whole script
  // has been used.
  EXPECT_EQ(flaky.accepts, 7u);
  const std::string failed =
      "warning|TCP server failed to accept new connection: accept: Too many open files";
  // In `xxx.` three equal failures give one warning and a count of 3. In `xy.` the text changes,
  // so both failures are logged and the count, started anew, is 2.
  const std::string again = "status|TCP server accepts new connections again after ";
  // The fake socket has no address to read, which is logged and replaced by 0.0.0.0.
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"status|Starting TCP listen loop",
                                      "error|Failed to obtain the bind address of TCP server", failed,
                                      again + "3 failed attempts", failed, failed + " in system",
                                      again + "2 failed attempts"}));
  EXPECT_EQ(server.bindAddress(), make_address("0.0.0.0"));
  // Port and address are read separately, so the port is right although the address could not be
  // read.
  EXPECT_EQ(server.port(), 4242);
}

TEST_F(TcpServerTest, StoppingAcceptsRefusesNewConnectionsButKeepsEarlierOnes) {
  SingleCapabilityRpcServer rpc(kj::heap<testing::EchoServer>(), capnp::ReaderOptions());
  TcpServer server(network, rpc, "test server", {}, make_address("127.0.0.1"), 0);
  RpcClient early(connectTo(server.port()).promise().wait(waitScope).unwrap(), capnp::ReaderOptions());
  // The answer proves that the connection was accepted and handed over. Without it, the connection
  // could still be queued on the listening socket and be lost when that closes.
  ASSERT_EQ(testing::echo(early.getMain(), waitScope, "before"), "before");

  server.stopAccepts();

  auto late = connectTo(server.port()).promise().wait(waitScope);
  // The refusal arrives as an error value, so the wait above returns normally and `unwrap` is what
  // throws.
  EXPECT_THROW(std::move(late).unwrap(), QNIOConnectionResetException);
  // The early stream belongs to the RPC server by now, not to the cancelled loop.
  EXPECT_EQ(testing::echo(early.getMain(), waitScope, "after"), "after");
}

}  // namespace
}  // namespace vornak::kj_asio
