#include "vornak/utils/kj/peer_bounded_message_stream.h"

#include <capnp/message.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize-async.h>
#include <kj/async-io.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vornak/utils/kj/async.h"

namespace vornak::kj_asio {
namespace {

class PeerBoundedMessageStreamTest : public ::testing::Test {
 protected:
  ~PeerBoundedMessageStreamTest() noexcept override = default;

  PeerBoundedMessageStream bounded(PeerBounds bounds) {
    return PeerBoundedMessageStream(ours, bounds, [this]() { return queued; });
  }

  // What the peer sends: one RPC message of the given kind about `id`, written once those before it
  // are read (a pipe takes a write only as it is read). A call is made on the bootstrap capability,
  // or on the answer to question `on`.
  void send(capnp::rpc::Message::Which kind, std::uint32_t id, kj::Maybe<std::uint32_t> on = nullptr) {
    auto& message = toSend();
    auto root = message.initRoot<capnp::rpc::Message>();
    switch (kind) {
      case capnp::rpc::Message::CALL: {
        auto call = root.initCall();
        call.setQuestionId(id);
        KJ_IF_MAYBE (question, on) {
          call.initTarget().initPromisedAnswer().setQuestionId(*question);
        } else {
          call.initTarget().setImportedCap(0);
        }
        call.initParams().getContent().setAs<capnp::Text>("parameters");
        break;
      }
      case capnp::rpc::Message::BOOTSTRAP:
        root.initBootstrap().setQuestionId(id);
        break;
      case capnp::rpc::Message::FINISH:
        root.initFinish().setQuestionId(id);
        break;
      case capnp::rpc::Message::RETURN:
        root.initReturn().setAnswerId(id);
        break;
      default:
        FAIL() << "not sent by these tests";
    }
  }

  // A message the peer sends once it is built, written as `send` writes.
  capnp::MallocMessageBuilder& toSend() {
    auto& message = *sent.emplace_back(std::make_unique<capnp::MallocMessageBuilder>());
    auto write = [this, &message]() { return theirs.writeMessage(nullptr, message.getSegmentsForOutput()); };
    sending = sending.then(kj::mv(write)).eagerlyEvaluate(nullptr);
    return message;
  }

  // Our answer to `id`, written through `stream` and read by the peer; `noFinishNeeded` tells the
  // peer that it need not finish the question.
  void answer(PeerBoundedMessageStream& stream, std::uint32_t id, bool noFinishNeeded = false) {
    capnp::MallocMessageBuilder message;
    auto answer = message.initRoot<capnp::rpc::Message>().initReturn();
    answer.setAnswerId(id);
    answer.setNoFinishNeeded(noFinishNeeded);
    auto written = stream.writeMessage(nullptr, message.getSegmentsForOutput());
    EXPECT_TRUE(theirs.readMessage().wait(waitScope)->getRoot<capnp::rpc::Message>().isReturn());
    written.wait(waitScope);
  }

  // Our question `id` to the peer (a call), written through `stream` and read by the peer.
  void ask(PeerBoundedMessageStream& stream, std::uint32_t id) {
    capnp::MallocMessageBuilder message;
    auto call = message.initRoot<capnp::rpc::Message>().initCall();
    call.setQuestionId(id);
    call.initTarget().setImportedCap(0);
    auto written = stream.writeMessage(nullptr, message.getSegmentsForOutput());
    EXPECT_TRUE(theirs.readMessage().wait(waitScope)->getRoot<capnp::rpc::Message>().isCall());
    written.wait(waitScope);
  }

  // The next message the peer reads: the Return that refuses its question `id`, whose reason is
  // given; none when nothing was written to the peer.
  std::optional<std::string> refusedAnswer(std::uint32_t id) {
    auto read = theirs.readMessage();
    if (!read.poll(waitScope)) {
      return std::nullopt;
    }
    auto message = read.wait(waitScope);
    const auto root = message->getRoot<capnp::rpc::Message>();
    EXPECT_TRUE(root.isReturn());
    const auto answer = root.getReturn();
    EXPECT_EQ(answer.getAnswerId(), id);
    EXPECT_TRUE(answer.getReleaseParamCaps()) << "the peer keeps what it passed";
    EXPECT_TRUE(answer.getNoFinishNeeded()) << "the refused question would stay open until the peer's Finish";
    EXPECT_TRUE(answer.isException());
    EXPECT_EQ(answer.getException().getType(), capnp::rpc::Exception::Type::OVERLOADED);
    return answer.getException().getReason().cStr();
  }

  static std::uint32_t answerId(kj::Own<capnp::MessageReader>& message) {
    return message->getRoot<capnp::rpc::Message>().getReturn().getAnswerId();
  }

  ThreadLocalExecutor<AsyncBehavior::primary> executor;
  kj::WaitScope& waitScope = executor.waitScope();
  kj::TwoWayPipe pipe = kj::newTwoWayPipe();
  capnp::AsyncIoMessageStream ours{*pipe.ends[0]};
  capnp::AsyncIoMessageStream theirs{*pipe.ends[1]};
  std::vector<std::unique_ptr<capnp::MallocMessageBuilder>> sent;
  kj::Promise<void> sending = kj::READY_NOW;
  std::size_t queued = 0;  // what the network has yet to hand to the stream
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

// Past the bound, while this side awaits nothing from the peer, no read could settle anything: the
// next message waits unread. Once this side asks the peer something, its answer must be read.
TEST_F(PeerBoundedMessageStreamTest, AReadHeldBackAtTheBoundGoesOnOnceThisSideAsksThePeer) {
  PeerBounds bounds;
  bounds.callsInFlight = 1;
  auto stream = bounded(bounds);
  send(capnp::rpc::Message::CALL, 1);
  send(capnp::rpc::Message::RETURN, 7);
  auto first = stream.readMessage().wait(waitScope);
  auto next = stream.readMessage();
  EXPECT_FALSE(next.poll(waitScope));
  ask(stream, 7);
  ASSERT_TRUE(next.poll(waitScope)) << "the peer's answer to this side's question stays unread";
  auto answer = next.wait(waitScope);
  EXPECT_EQ(answerId(answer), 7u);
  EXPECT_EQ(stream.callsInFlight(), 1u);
}

// Past the bound, while this side awaits the peer, the peer's new calls are refused with a Return of
// the stream's own that needs no Finish, and so is a call made on the answer of a refused one; the
// RPC system sees neither them nor a Finish sent for them all the same, and gets the answer this side
// awaits.
TEST_F(PeerBoundedMessageStreamTest, CallsPastTheBoundAreRefusedWhileThisSideAwaitsThePeer) {
  PeerBounds bounds;
  bounds.callsInFlight = 1;
  auto stream = bounded(bounds);
  send(capnp::rpc::Message::CALL, 1);
  send(capnp::rpc::Message::CALL, 2);
  auto first = stream.readMessage().wait(waitScope);
  ask(stream, 7);
  auto next = stream.readMessage();
  const auto reason = refusedAnswer(2);
  ASSERT_TRUE(reason) << "the call was not refused";
  EXPECT_NE(reason->find("holds 1 calls not yet answered, the limit"), std::string::npos) << *reason;
  EXPECT_EQ(stream.openQuestions(), 1u) << "a refused question is open";
  EXPECT_EQ(stream.callsInFlight(), 1u);

  // Below the bound again, a call on the refused call's answer is refused all the same.
  first = nullptr;
  answer(stream, 1, true);
  EXPECT_EQ(stream.callsInFlight(), 0u);
  send(capnp::rpc::Message::CALL, 3, 2);
  const auto dependent = refusedAnswer(3);
  ASSERT_TRUE(dependent) << "the call on a refused answer was not refused";
  EXPECT_NE(dependent->find("depends on the answer to question 2"), std::string::npos) << *dependent;
  send(capnp::rpc::Message::FINISH, 2);
  send(capnp::rpc::Message::FINISH, 3);
  send(capnp::rpc::Message::RETURN, 7);
  auto delivered = next.wait(waitScope);
  EXPECT_EQ(answerId(delivered), 7u) << "the refused calls and their Finish went to the RPC system";
  EXPECT_EQ(stream.openQuestions(), 0u);

  // Their ids are free again, and a call within the bound is taken.
  send(capnp::rpc::Message::CALL, 2);
  EXPECT_TRUE(stream.readMessage().wait(waitScope)->getRoot<capnp::rpc::Message>().isCall());
  EXPECT_EQ(stream.callsInFlight(), 1u);
}

// A refused question's id is free once its Return is written: the peer asks again with it without a
// Finish, and only calls sent on the refused answer before are refused; of the ids remembered for
// that, the oldest go first past the bound.
TEST_F(PeerBoundedMessageStreamTest, RefusedIdsNeedNoFinishAndAreRememberedUpToTheBound) {
  PeerBounds bounds;
  bounds.callsInFlight = 1;
  bounds.refusedQuestionsKept = 2;
  auto stream = bounded(bounds);
  send(capnp::rpc::Message::CALL, 1);
  auto first = stream.readMessage().wait(waitScope);
  ask(stream, 7);
  auto next = stream.readMessage();
  for (std::uint32_t id = 2; id <= 4; ++id) {
    send(capnp::rpc::Message::CALL, id);
    ASSERT_TRUE(refusedAnswer(id)) << id;
  }
  EXPECT_EQ(stream.openQuestions(), 1u);
  first = nullptr;
  answer(stream, 1, true);
  EXPECT_EQ(stream.openQuestions(), 0u);

  send(capnp::rpc::Message::CALL, 5, 4);
  const auto dependent = refusedAnswer(5);
  ASSERT_TRUE(dependent) << "a call on a remembered refused answer was taken";
  EXPECT_NE(dependent->find("depends on the answer to question 4"), std::string::npos) << *dependent;
  // Of 2, 3, 4 and 5, the two refused last are remembered: a call on 2 is taken.
  send(capnp::rpc::Message::CALL, 6, 2);
  EXPECT_EQ(next.wait(waitScope)->getRoot<capnp::rpc::Message>().getCall().getQuestionId(), 6u);
  answer(stream, 6, true);
  send(capnp::rpc::Message::CALL, 4);  // asked again, with no Finish sent
  EXPECT_EQ(stream.readMessage().wait(waitScope)->getRoot<capnp::rpc::Message>().getCall().getQuestionId(),
            4u);
  answer(stream, 4);
  send(capnp::rpc::Message::CALL, 8, 4);  // on the new question 4
  EXPECT_EQ(stream.readMessage().wait(waitScope)->getRoot<capnp::rpc::Message>().getCall().getQuestionId(),
            8u);
  EXPECT_EQ(stream.openQuestions(), 2u);
}

// Refusals wait to be written while the peer does not read; at the bound of those waiting, the next
// read waits for them.
TEST_F(PeerBoundedMessageStreamTest, ReadsWaitWhileTheRefusalsNotYetWrittenAreAtTheBound) {
  PeerBounds bounds;
  bounds.callsInFlight = 1;
  bounds.refusalsQueued = 2;
  auto stream = bounded(bounds);
  send(capnp::rpc::Message::CALL, 1);
  auto first = stream.readMessage().wait(waitScope);
  ask(stream, 7);
  for (std::uint32_t id = 2; id <= 4; ++id) {
    send(capnp::rpc::Message::CALL, id);
  }
  send(capnp::rpc::Message::RETURN, 7);
  auto next = stream.readMessage();
  EXPECT_FALSE(next.poll(waitScope)) << "read past two refusals not written";
  for (std::uint32_t id = 2; id <= 4; ++id) {
    ASSERT_TRUE(refusedAnswer(id)) << id;
  }
  ASSERT_TRUE(next.poll(waitScope));
  auto answer = next.wait(waitScope);
  EXPECT_EQ(answerId(answer), 7u);
}

// Past the bound of bytes held, calls are refused while this side awaits the peer, but bytes waiting
// to be written past the bound on their own hold every read back, whatever this side awaits.
TEST_F(PeerBoundedMessageStreamTest, UnwrittenBytesPastTheBoundHoldReadsBackEvenWhileThisSideAwaits) {
  PeerBounds bounds;
  bounds.heldBytes = 1000;
  bounds.callFloorBytes = 1000;
  auto stream = bounded(bounds);
  send(capnp::rpc::Message::CALL, 1);
  send(capnp::rpc::Message::CALL, 2);
  send(capnp::rpc::Message::RETURN, 7);
  auto first = stream.readMessage().wait(waitScope);
  ask(stream, 7);
  queued = 2000;
  auto next = stream.readMessage();
  EXPECT_FALSE(next.poll(waitScope));
  queued = 0;
  ask(stream, 8);  // the network hands its queue over
  const auto reason = refusedAnswer(2);
  ASSERT_TRUE(reason) << "the call was not refused";
  EXPECT_NE(reason->find("past the limit of 1000"), std::string::npos) << *reason;
  ASSERT_TRUE(next.poll(waitScope));
  auto answer = next.wait(waitScope);
  EXPECT_EQ(answerId(answer), 7u);
}

// A question id is free again once the peer may have received its Return and has finished it (or
// was told it need not): a question that takes it earlier ends the connection, whatever the bounds.
TEST_F(PeerBoundedMessageStreamTest, AQuestionIdUsedAgainBeforeItsAnswerIsDoneEndsTheConnection) {
  struct Case {
    const char* name;
    bool finished;
    bool answered;
    bool noFinishNeeded;
    bool free;
  };
  for (const Case& sequence : {Case{"finished and answered", true, true, false, true},
                               Case{"answered without need of a Finish", false, true, true, true},
                               Case{"finished, its Return not yet written", true, false, false, false},
                               Case{"answered, not yet finished", false, true, false, false},
                               Case{"neither", false, false, false, false}}) {
    SCOPED_TRACE(sequence.name);
    kj::TwoWayPipe fresh = kj::newTwoWayPipe();
    capnp::AsyncIoMessageStream oursFresh{*fresh.ends[0]};
    PeerBoundedMessageStream stream(oursFresh, PeerBounds{}, []() { return std::size_t{0}; });
    capnp::AsyncIoMessageStream theirsFresh{*fresh.ends[1]};
    auto write = [&](capnp::MallocMessageBuilder& message) {
      auto written = theirsFresh.writeMessage(nullptr, message.getSegmentsForOutput());
      auto read = stream.readMessage();
      written.wait(waitScope);
      return read;
    };
    capnp::MallocMessageBuilder call;
    auto root = call.initRoot<capnp::rpc::Message>().initCall();
    root.setQuestionId(4);
    root.initTarget().setImportedCap(0);
    capnp::MallocMessageBuilder finish;
    finish.initRoot<capnp::rpc::Message>().initFinish().setQuestionId(4);

    write(call).wait(waitScope);  // its message goes at once, as the RPC system lets it go
    if (sequence.answered) {
      capnp::MallocMessageBuilder message;
      auto answer = message.initRoot<capnp::rpc::Message>().initReturn();
      answer.setAnswerId(4);
      answer.setNoFinishNeeded(sequence.noFinishNeeded);
      auto written = stream.writeMessage(nullptr, message.getSegmentsForOutput());
      theirsFresh.readMessage().wait(waitScope);
      written.wait(waitScope);
    }
    if (sequence.finished) {
      write(finish).wait(waitScope);
    }
    auto again = write(call);
    if (sequence.free) {
      EXPECT_TRUE(again.wait(waitScope)->getRoot<capnp::rpc::Message>().isCall());
      EXPECT_EQ(stream.callsInFlight(), 1u);
      continue;
    }
    try {
      again.wait(waitScope);
      ADD_FAILURE() << "the id was taken again";
    } catch (const kj::Exception& exception) {
      EXPECT_EQ(exception.getType(), kj::Exception::Type::FAILED);
      const std::string description = exception.getDescription().cStr();
      EXPECT_NE(description.find("asked question 4 again before"), std::string::npos) << description;
    }
    EXPECT_LE(stream.callsInFlight(), 1u);
  }
}

// Reads through `inner`, and hands the next message on, when told to, as the receiver hands on one
// whose memory it could not have: its size and the start of its first segment.
class Unallocating final : public capnp::MessageStream {
 public:
  explicit Unallocating(capnp::MessageStream& inner) : inner(inner) {}

  kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> tryReadMessage(
      kj::ArrayPtr<kj::AutoCloseFd> fdSpace, capnp::ReaderOptions options,
      kj::ArrayPtr<capnp::word> scratchSpace) override {
    return inner.tryReadMessage(fdSpace, options, scratchSpace)
        .then([passes = std::exchange(passNext, false),
               options](kj::Maybe<capnp::MessageReaderAndFds>&& message) {
          KJ_IF_MAYBE (received, message) {
            if (passes) {
              capnp::MessageReader& words = *received->reader;
              std::uint64_t size = 0;
              for (unsigned id = 0; words.getSegment(id) != nullptr; ++id) {
                size += words.getSegment(id).size();
              }
              received->reader = kj::heap<UnallocatedMessage>(size, words.getSegment(0), options);
            }
          }
          return kj::mv(message);
        });
  }
  kj::Promise<void> writeMessage(kj::ArrayPtr<const int> fds,
                                 kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) override {
    return inner.writeMessage(fds, segments);
  }
  kj::Promise<void> writeMessages(
      kj::ArrayPtr<kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>> messages) override {
    return inner.writeMessages(messages);
  }
  kj::Maybe<int> getSendBufferSize() override { return inner.getSendBufferSize(); }
  kj::Promise<void> end() override { return inner.end(); }

  bool passNext = false;

 private:
  capnp::MessageStream& inner;
};

// A message that could not be allocated fails what it carried alone, in its place among the
// messages: a question is refused as out of memory, an answer settles its question with an
// exception that names its size. One whose kind or header cannot be told ends the connection.
TEST_F(PeerBoundedMessageStreamTest, AMessageThatCouldNotBeAllocatedFailsWhatItCarriedAloneInItsPlace) {
  enum class Outcome { standsIn, refused, ends };
  struct Case {
    const char* what;
    void (*build)(capnp::MessageBuilder& message);
    Outcome outcome;
    std::uint32_t id;
    const char* reason;
  };
  const Case cases[] = {
      {"an answer",
       [](capnp::MessageBuilder& message) {
         auto answer = message.initRoot<capnp::rpc::Message>().initReturn();
         answer.setAnswerId(5);
         answer.setReleaseParamCaps(false);
         answer.setNoFinishNeeded(true);
         answer.initResults().getContent().setAs<capnp::Text>(std::string(2000, 'r'));
       },
       Outcome::standsIn, 5, "Out of memory: an answer of "},
      {"a call",
       [](capnp::MessageBuilder& message) {
         auto call = message.initRoot<capnp::rpc::Message>().initCall();
         call.setQuestionId(6);
         call.initTarget().setImportedCap(0);
         call.initParams().getContent().setAs<capnp::Text>(std::string(2000, 'p'));
       },
       Outcome::refused, 6, "Out of memory: this call's message of "},
      {"a bootstrap",
       [](capnp::MessageBuilder& message) {
         message.initRoot<capnp::rpc::Message>().initBootstrap().setQuestionId(7);
       },
       Outcome::refused, 7, "Out of memory: this bootstrap's message of "},
      {"a message of another kind",
       [](capnp::MessageBuilder& message) {
         message.initRoot<capnp::rpc::Message>().initFinish().setQuestionId(8);
       },
       Outcome::ends, 0, ""},
      {"an answer whose header lies beyond what is kept",
       [](capnp::MessageBuilder& message) {
         constexpr std::size_t keptBytes = UnallocatedMessage::keptWords * sizeof(capnp::word);
         auto before = message.getOrphanage().newOrphan<capnp::Data>(keptBytes);
         message.initRoot<capnp::rpc::Message>().initReturn().setAnswerId(9);
       },
       Outcome::ends, 0, ""},
  };
  Unallocating unallocating(ours);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeerBoundedMessageStream stream(unallocating, PeerBounds{}, []() { return std::size_t{0}; });
    auto& message = toSend();
    c.build(message);
    std::size_t bytes = 0;
    for (const auto segment : message.getSegmentsForOutput()) {
      bytes += segment.asBytes().size();
    }
    send(capnp::rpc::Message::RETURN, 42);  // what follows it
    unallocating.passNext = true;
    const std::string named = kj::str(c.reason, bytes, " bytes could not be allocated.").cStr();
    switch (c.outcome) {
      case Outcome::standsIn: {
        auto read = stream.readMessage().wait(waitScope);
        const auto answer = read->getRoot<capnp::rpc::Message>().getReturn();
        EXPECT_EQ(answer.getAnswerId(), c.id);
        EXPECT_FALSE(answer.getReleaseParamCaps()) << "the peer's word on the parameters is not kept";
        EXPECT_TRUE(answer.getNoFinishNeeded()) << "the peer's word on the Finish is not kept";
        ASSERT_TRUE(answer.isException());
        EXPECT_EQ(answer.getException().getType(), capnp::rpc::Exception::Type::OVERLOADED);
        EXPECT_EQ(std::string(answer.getException().getReason().cStr()), named);
        break;
      }
      case Outcome::refused:
        break;  // the read that takes it goes on to the next
      case Outcome::ends:
        try {
          stream.readMessage().wait(waitScope);
          ADD_FAILURE() << "the message was handed on";
        } catch (const kj::Exception& exception) {
          EXPECT_NE(std::string(exception.getDescription().cStr()).find("bad_alloc"), std::string::npos)
              << exception.getDescription().cStr();
        }
        EXPECT_TRUE(stream.endedForAReason());
        break;
    }
    auto next = stream.readMessage().wait(waitScope);
    EXPECT_EQ(answerId(next), 42u) << "the message that follows is not next";
    if (c.outcome == Outcome::refused) {
      EXPECT_EQ(refusedAnswer(c.id), named);
      EXPECT_EQ(stream.openQuestions(), 0u);
    }
  }
}

}  // namespace
}  // namespace vornak::kj_asio
