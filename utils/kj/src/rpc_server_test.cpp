#include "vornak/utils/kj/rpc_server.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <capnp/rpc.capnp.h>
#include <capnp/serialize-async.h>
#include <gtest/gtest.h>
#include <kj/debug.h>

#include "core/exception.h"
#include "logging/src/test_capture_sink.h"
#include "test_echo_server.h"
#include "vornak/utils/kj/network.h"
#include "vornak/utils/kj/rpc_client.h"

namespace vornak::kj_asio {
namespace {

using testing::EchoServer;

// Two connected ends: the server's and the client's.
struct StreamPair {
  kj::Own<kj::AsyncIoStream> server;
  kj::Own<kj::AsyncIoStream> client;
};

class RpcServerTest : public ::testing::Test {
 public:
  std::string echo(capnp::Capability::Client capability, const char* text) {
    return testing::echo(kj::mv(capability), waitScope, text);
  }

  StreamPair pipe() {
    auto ends = kj::newTwoWayPipe();
    return {kj::mv(ends.ends[0]), kj::mv(ends.ends[1])};
  }

  StreamPair tcp() {
    auto receiver = network.parseAddress("127.0.0.1", 0).wait(waitScope)->listen();
    auto client = connect(network, "127.0.0.1", static_cast<std::uint16_t>(receiver->getPort()))
                      .promise()
                      .wait(waitScope)
                      .unwrap();
    return {receiver->accept().wait(waitScope), kj::mv(client)};
  }

  ThreadLocalExecutor<AsyncBehavior::primary> executor;
  kj::WaitScope& waitScope = executor.waitScope();
  kj::Network& network = executor.ioProvider().network();
  logging::testing::CaptureSink capture;
};

TEST_F(RpcServerTest, ARequestMakesTheRoundTripAndThePeerIsNamedInTheLog) {
  struct Case {
    std::string name;
    std::function<StreamPair(RpcServerTest&)> connectEnds;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"in-process pipe",
       [](RpcServerTest& t) { return t.pipe(); },
       {"debug|Failed to determine the client endpoint: ",
        "debug|Accepted connection request from unknown client"}},
      {"TCP on the loopback address",
       [](RpcServerTest& t) { return t.tcp(); },
       {"debug|Accepted connection request from 127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::testing::CaptureSink lines;
    SingleCapabilityRpcServer server(kj::heap<EchoServer>(), capnp::ReaderOptions());
    auto ends = c.connectEnds(*this);
    server.newConnection(kj::mv(ends.server), {});
    RpcClient client(kj::mv(ends.client), capnp::ReaderOptions());

    EXPECT_EQ(echo(client.getMain(), "hello"), "hello");

    auto logged = lines.lines();
    ASSERT_EQ(logged.size(), c.lines.size());
    for (std::size_t i = 0; i < logged.size(); ++i) {
      EXPECT_EQ(logged[i].substr(0, c.lines[i].size()), c.lines[i]);
    }
  }
}

TEST_F(RpcServerTest, DestroyingTheServerDisconnectsEveryClientCleanly) {
  auto server = kj::heap<SingleCapabilityRpcServer>(kj::heap<EchoServer>(), capnp::ReaderOptions());
  std::vector<kj::Own<RpcClient>> clients;
  for (int i = 0; i < 2; ++i) {
    auto ends = pipe();
    server->newConnection(kj::mv(ends.server), {});
    clients.push_back(kj::heap<RpcClient>(kj::mv(ends.client), capnp::ReaderOptions()));
    ASSERT_EQ(echo(clients.back()->getMain(), "up"), "up");
  }

  server = nullptr;

  for (auto& client : clients) {
    EXPECT_NO_THROW(client->onDisconnect().wait(waitScope).unwrap());
  }
}

TEST_F(RpcServerTest, APeerThatDisconnectsEndsItsConnectionWithoutALogLine) {
  RpcServer server;
  auto ends = pipe();
  server.newConnection(kj::mv(ends.server), kj::heap<EchoServer>(), capnp::ReaderOptions());
  {
    RpcClient client(kj::mv(ends.client), capnp::ReaderOptions());
    ASSERT_EQ(echo(client.getMain(), "bye"), "bye");
  }
  const auto linesBefore = capture.lines();

  server.onEmpty().wait(waitScope);

  EXPECT_TRUE(server.isEmpty());
  EXPECT_EQ(capture.lines(), linesBefore);
}

TEST_F(RpcServerTest, ADescriptorNeedsAnIoProviderToBeServed) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  kj::AutoCloseFd serverEnd(fds[0]);
  auto clientEnd = executor.ioProvider().wrapSocketFd(kj::AutoCloseFd(fds[1]));

  SingleCapabilityRpcServer withoutProvider(kj::heap<EchoServer>(), capnp::ReaderOptions());
  try {
    withoutProvider.newConnection(kj::mv(serverEnd), {});
    ADD_FAILURE() << "the descriptor was taken";
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), make_error_code(QN_ERROR_INVALID_ARGUMENT));
    EXPECT_STREQ(e.what(), "SingleCapabilityRpcServer cannot wrap existing fd without ioProvider");
  }
  ASSERT_EQ(serverEnd.get(), fds[0]) << "the descriptor left the caller's holder";

  {
    SingleCapabilityRpcServer withProvider(executor.ioProvider(), kj::heap<EchoServer>(),
                                           capnp::ReaderOptions());
    withProvider.newConnection(kj::mv(serverEnd), {});
    RpcClient client(kj::mv(clientEnd), capnp::ReaderOptions());
    EXPECT_EQ(echo(client.getMain(), "over a socket pair"), "over a socket pair");
  }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "the served descriptor outlived its connection";
}

// Echoes each call, or holds every call until `release`; counts the calls it received.
class CountingEchoServer final : public TestEcho::Server {
 public:
  // With `holding`, calls wait for `release()`; otherwise the first `together` calls wait until the
  // last of them has come, and are then answered at once.
  explicit CountingEchoServer(bool holding, std::size_t together = 0) : holding(holding), together(together) {}

  void release() {
    holding = false;
    for (auto& call : held) {
      call->fulfill();
    }
    held.clear();
  }

  std::size_t received = 0;

 protected:
  kj::Promise<void> echo(EchoContext context) override {
    ++received;
    if (holding || received <= together) {
      auto answered = kj::newPromiseAndFulfiller<void>();
      held.push_back(kj::mv(answered.fulfiller));
      if (!holding && received == together) {
        release();
      }
      co_await answered.promise;
    }
    context.getResults().setText(context.getParams().getText());
  }

 private:
  bool holding;
  std::size_t together;
  std::vector<kj::Own<kj::PromiseFulfiller<void>>> held;
};

// A peer that writes RPC messages by hand: a bootstrap, then `calls` calls of `TestEcho.echo` on
// its answer, each with a text of `textBytes`; the calls after the first `pauseAfter` only once
// `resume` is called. It reads nothing until asked to.
class CallingPeer {
 public:
  CallingPeer(kj::AsyncIoStream& stream, std::uint32_t calls, std::size_t textBytes,
              std::uint32_t pauseAfter = std::numeric_limits<std::uint32_t>::max())
      : messages(stream) {
    auto& bootstrap = *sent.emplace_back(std::make_unique<capnp::MallocMessageBuilder>());
    bootstrap.initRoot<capnp::rpc::Message>().initBootstrap().setQuestionId(0);
    for (std::uint32_t question = 1; question <= calls; ++question) {
      auto& message = *sent.emplace_back(std::make_unique<capnp::MallocMessageBuilder>());
      auto call = message.initRoot<capnp::rpc::Message>().initCall();
      call.setQuestionId(question);
      call.initTarget().initPromisedAnswer().setQuestionId(0);
      call.setInterfaceId(capnp::typeId<TestEcho>());
      call.setMethodId(0);
      call.initParams().getContent().initAs<TestEcho::EchoParams>().initText(textBytes);
    }
    // A pipe takes a write only as it is read: the writes wait for the server, one after the other.
    auto paused = kj::newPromiseAndFulfiller<void>();
    resumed = kj::mv(paused.fulfiller);
    kj::Promise<void> chain = kj::READY_NOW;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (i == std::size_t{pauseAfter} + 1) {
        chain = chain.then([paused = kj::mv(paused.promise)]() mutable { return kj::mv(paused); });
      }
      chain = chain.then(
          [this, &message = sent[i]]() { return messages.writeMessage(message->getSegmentsForOutput()); });
    }
    writes = chain.eagerlyEvaluate(nullptr);
  }

  void resume() { resumed->fulfill(); }

  // Reads until `count` answers (the bootstrap's included) arrived; returns how many did.
  kj::Promise<std::size_t> readAnswers(std::size_t count) {
    std::size_t answers = 0;
    while (answers < count) {
      auto message = co_await messages.readMessage();
      answers += message->getRoot<capnp::rpc::Message>().isReturn() ? 1 : 0;
    }
    co_return answers;
  }

 private:
  capnp::AsyncIoMessageStream messages;
  std::vector<std::unique_ptr<capnp::MallocMessageBuilder>> sent;
  kj::Own<kj::PromiseFulfiller<void>> resumed;
  kj::Promise<void> writes = nullptr;
};

// What one connection makes the server hold is bounded: a peer that goes on calling and does not
// read its answers, or whose calls are not answered, is no longer read once the connection holds
// what its bounds allow: as many calls in flight as allowed, or the bytes that their messages and
// copies of their parameters take. Once it reads, or its calls are answered, the rest is read and
// answered.
TEST_F(RpcServerTest, APeerIsNoLongerReadWhileItsConnectionHoldsWhatItsBoundsAllow) {
  struct Case {
    const char* name;
    bool holding;
    std::size_t together;
    std::size_t textBytes;
    std::uint32_t calls;
    std::size_t bound;  // the calls taken before the peer is held back
  };
  constexpr std::size_t small = 1024;
  constexpr std::size_t large = 2 << 20;
  const Case cases[] = {
      {"answers not read", false, 0, small, 400, RpcServer::callsInFlight},
      // The network hands them to the stream in one write, and no longer counts them as queued.
      {"answers given together, not read", false, 100, small, 400, RpcServer::callsInFlight},
      {"small calls not answered", true, 0, small, 400, RpcServer::callsInFlight},
      // Each holds its message and the copy its parameters would take.
      {"large calls not answered", true, 0, large, 80, RpcServer::heldBytes / (2 * large)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = kj::heap<CountingEchoServer>(c.holding, c.together);
    CountingEchoServer& echoes = *served;
    SingleCapabilityRpcServer server(kj::mv(served), capnp::ReaderOptions());
    auto ends = pipe();
    server.newConnection(kj::mv(ends.server), {});
    // The answers given together are handed to the stream in one write before the rest is sent.
    CallingPeer peer(*ends.client, c.calls, c.textBytes, c.together != 0 ? c.together : c.calls);
    waitScope.poll();
    peer.resume();
    waitScope.poll();

    // The call that passes a bound is taken.
    EXPECT_LE(echoes.received, c.bound + 1);
    EXPECT_GE(echoes.received, c.bound - 1);

    echoes.release();
    EXPECT_EQ(peer.readAnswers(c.calls + 1).wait(waitScope), c.calls + 1);
    EXPECT_EQ(echoes.received, c.calls);
  }
}

// Hands on the accepted stream itself, or fails, to see what the proxy does with either.
class PassThrough final : public ProxyConnectionHandler {
 public:
  PassThrough(IoProvider& ioProvider, ConnectionHandler& target, bool fail)
      : ProxyConnectionHandler(ioProvider, target, "pass-through proxy"), fail(fail) {}

 protected:
  kj::Promise<kj::Own<kj::AsyncIoStream>> transformStream(kj::Own<kj::AsyncIoStream>&& stream) override {
    if (fail) {
      return KJ_EXCEPTION(FAILED, "no replacement");
    }
    return kj::mv(stream);
  }

 private:
  bool fail;
};

TEST_F(RpcServerTest, AProxyHandsTheReplacementStreamToItsTargetOrLogsWhyNot) {
  SingleCapabilityRpcServer target(kj::heap<EchoServer>(), capnp::ReaderOptions());
  {
    PassThrough proxy(executor.ioProvider(), target, false);
    auto ends = pipe();
    proxy.newConnection(kj::mv(ends.server), {});
    RpcClient client(kj::mv(ends.client), capnp::ReaderOptions());
    EXPECT_EQ(echo(client.getMain(), "proxied"), "proxied");
  }
  {
    logging::testing::CaptureSink lines;
    PassThrough proxy(executor.ioProvider(), target, true);
    auto ends = pipe();
    proxy.newConnection(kj::mv(ends.server), {});
    kj::evalLast([] {}).wait(waitScope);
    EXPECT_EQ(lines.lines(),
              std::vector<std::string>{
                  "debug|An exception occurred when executing pass-through proxy: no replacement"});
  }
}

}  // namespace
}  // namespace vornak::kj_asio
