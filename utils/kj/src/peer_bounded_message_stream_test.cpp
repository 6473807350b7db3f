#include "vornak/utils/kj/peer_bounded_message_stream.h"

#include <capnp/message.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize-async.h>
#include <kj/async-io.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vornak/utils/kj/async.h"

namespace vornak::kj_asio {
namespace {

class PeerBoundedMessageStreamTest : public ::testing::Test {
 protected:
  ~PeerBoundedMessageStreamTest() noexcept override = default;

  PeerBoundedMessageStream bounded(PeerBounds bounds) {
    return PeerBoundedMessageStream(ours, bounds, []() { return std::size_t{0}; });
  }

  // What the peer sends: one RPC message of the given kind about `id`, written once those before it
  // are read (a pipe takes a write only as it is read).
  void send(capnp::rpc::Message::Which kind, std::uint32_t id) {
    auto& message = *sent.emplace_back(std::make_unique<capnp::MallocMessageBuilder>());
    auto root = message.initRoot<capnp::rpc::Message>();
    switch (kind) {
      case capnp::rpc::Message::CALL: {
        auto call = root.initCall();
        call.setQuestionId(id);
        call.initTarget().setImportedCap(0);
        call.initParams().getContent().setAs<capnp::Text>("parameters");
        break;
      }
      case capnp::rpc::Message::BOOTSTRAP:
        root.initBootstrap().setQuestionId(id);
        break;
      case capnp::rpc::Message::FINISH:
        root.initFinish().setQuestionId(id);
        break;
      default:
        FAIL() << "not sent by these tests";
    }
    auto write = [this, &message]() { return theirs.writeMessage(nullptr, message.getSegmentsForOutput()); };
    sending = sending.then(kj::mv(write)).eagerlyEvaluate(nullptr);
  }

  // Our answer to `id`, written through `stream` and read by the peer.
  void answer(PeerBoundedMessageStream& stream, std::uint32_t id) {
    capnp::MallocMessageBuilder message;
    message.initRoot<capnp::rpc::Message>().initReturn().setAnswerId(id);
    auto written = stream.writeMessage(nullptr, message.getSegmentsForOutput());
    EXPECT_TRUE(theirs.readMessage().wait(waitScope)->getRoot<capnp::rpc::Message>().isReturn());
    written.wait(waitScope);
  }

  ThreadLocalExecutor<AsyncBehavior::primary> executor;
  kj::WaitScope& waitScope = executor.waitScope();
  kj::TwoWayPipe pipe = kj::newTwoWayPipe();
  capnp::AsyncIoMessageStream ours{*pipe.ends[0]};
  capnp::AsyncIoMessageStream theirs{*pipe.ends[1]};
  std::vector<std::unique_ptr<capnp::MallocMessageBuilder>> sent;
  kj::Promise<void> sending = kj::READY_NOW;
};

// A call is in flight until its Return is written, or, when the peer finished it first (no Return
// follows then), until its message goes; it costs its message while the message is kept. A question
// is open until the peer finishes it.
TEST_F(PeerBoundedMessageStreamTest, CallsLandWhenAnsweredOrWhenFinishedFirstAndGone) {
  PeerBounds bounds;
  bounds.callFloorBytes = 1000;
  auto stream = bounded(bounds);
  send(capnp::rpc::Message::CALL, 1);
  send(capnp::rpc::Message::CALL, 2);
  send(capnp::rpc::Message::BOOTSTRAP, 3);
  send(capnp::rpc::Message::FINISH, 2);

  auto first = stream.readMessage().wait(waitScope);
  auto second = stream.readMessage().wait(waitScope);
  EXPECT_EQ(stream.callsInFlight(), 2u);
  EXPECT_GT(stream.heldBytes(), 2 * bounds.callFloorBytes);
  stream.readMessage().wait(waitScope);  // the bootstrap, whose message goes at once
  EXPECT_EQ(stream.openQuestions(), 3u);
  EXPECT_EQ(stream.callsInFlight(), 2u);

  stream.readMessage().wait(waitScope);  // the Finish of call 2, still being served
  EXPECT_EQ(stream.openQuestions(), 2u);
  EXPECT_EQ(stream.callsInFlight(), 2u);
  second = nullptr;
  EXPECT_EQ(stream.callsInFlight(), 1u);

  first = nullptr;
  EXPECT_EQ(stream.heldBytes(), 0u);
  EXPECT_EQ(stream.callsInFlight(), 1u) << "its Return is still to be written";
  answer(stream, 1);
  EXPECT_EQ(stream.callsInFlight(), 0u);
  EXPECT_EQ(stream.openQuestions(), 2u);
  send(capnp::rpc::Message::FINISH, 1);
  stream.readMessage().wait(waitScope);
  EXPECT_EQ(stream.openQuestions(), 1u);
}

TEST_F(PeerBoundedMessageStreamTest, ReadsWaitWhileTheCallsInFlightAreAtTheBound) {
  PeerBounds bounds;
  bounds.callsInFlight = 1;
  auto stream = bounded(bounds);
  send(capnp::rpc::Message::CALL, 1);
  send(capnp::rpc::Message::CALL, 2);
  auto first = stream.readMessage().wait(waitScope);
  auto next = stream.readMessage();
  EXPECT_FALSE(next.poll(waitScope));
  first = nullptr;
  EXPECT_FALSE(next.poll(waitScope)) << "the call is in flight until its Return is written";
  answer(stream, 1);
  EXPECT_TRUE(next.poll(waitScope));
  EXPECT_EQ(next.wait(waitScope)->getRoot<capnp::rpc::Message>().getCall().getQuestionId(), 2u);
}

TEST_F(PeerBoundedMessageStreamTest, APeerPastItsOpenQuestionsIsDisconnectedWithTheLimitNamed) {
  PeerBounds bounds;
  bounds.openQuestions = 2;
  auto stream = bounded(bounds);
  for (std::uint32_t id = 0; id < 3; ++id) {
    send(capnp::rpc::Message::BOOTSTRAP, id);
  }
  stream.readMessage().wait(waitScope);
  stream.readMessage().wait(waitScope);
  try {
    stream.readMessage().wait(waitScope);
    FAIL() << "the third open question was taken";
  } catch (const kj::Exception& exception) {
    EXPECT_EQ(exception.getType(), kj::Exception::Type::DISCONNECTED);
    const std::string description = exception.getDescription().cStr();
    EXPECT_NE(description.find("more than 2 questions open"), std::string::npos) << description;
  }
}

}  // namespace
}  // namespace vornak::kj_asio
