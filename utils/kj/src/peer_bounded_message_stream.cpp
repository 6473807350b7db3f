#include "vornak/utils/kj/peer_bounded_message_stream.h"

#include <capnp/message.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <kj/debug.h>
#include <kj/refcount.h>
#include <kj/vector.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace vornak::kj_asio {
namespace detail {

// One question the peer asked. A call holds its cost while the RPC system keeps its message, and
// its place among the calls in flight until its Return is written, or, when the peer finished it
// first (no Return follows then), until its message goes.
struct Question final : kj::Refcounted {
  std::size_t cost = 0;
  bool messageKept = true;
  bool finished = false;
  bool inFlight = false;
};

// The counts of one connection, shared by its stream, the readers it handed out and its writes.
class Ledger final : public kj::Refcounted {
 public:
  // A new question `id`: a call costing `cost`, or a bootstrap.
  kj::Own<Question> ask(std::uint32_t id, bool isCall, std::size_t cost) {
    auto question = kj::refcounted<Question>();
    question->inFlight = isCall;
    question->cost = cost;
    auto [at, added] = questions.try_emplace(id);
    if (!added) {
      // A question id used again after its Finish while its Return still waits to be written (or a
      // peer that breaks the protocol, which the RPC system answers by ending the connection).
      forget(*at->second);
    }
    at->second = kj::addRef(*question);
    ++open;
    calls += isCall ? 1 : 0;
    held += cost;
    return question;
  }

  void finish(std::uint32_t id) {
    auto at = questions.find(id);
    if (at == questions.end() || at->second->finished) {
      return;
    }
    Question& question = *at->second;
    question.finished = true;
    --open;
    // A call whose message is gone already has its Return queued: its write ends its flight.
    if (question.messageKept || !question.inFlight) {
      questions.erase(at);
    }
  }

  void messageGone(Question& question) noexcept {
    held -= question.cost;
    question.cost = 0;
    question.messageKept = false;
    if (question.finished) {
      land(question);  // no Return follows a Finish that came first
    }
    wake();
  }

  // The question a Return being written answers, if it is counted.
  kj::Maybe<kj::Own<Question>> answered(std::uint32_t id) {
    auto at = questions.find(id);
    if (at == questions.end()) {
      return nullptr;
    }
    return kj::addRef(*at->second);
  }

  void written(std::uint32_t id, Question& question) noexcept {
    land(question);
    auto at = questions.find(id);
    if (at != questions.end() && at->second.get() == &question && question.finished) {
      questions.erase(at);
    }
  }

  // Resolves when something is released: a call's message, a place in flight, a write.
  kj::Promise<void> released() {
    auto paf = kj::newPromiseAndFulfiller<void>();
    waiting = kj::mv(paf.fulfiller);
    return kj::mv(paf.promise);
  }

  void wake() noexcept {
    KJ_IF_MAYBE (fulfiller, waiting) {
      (*fulfiller)->fulfill();
      waiting = nullptr;
    }
  }

  std::size_t open = 0;
  std::size_t calls = 0;
  std::size_t held = 0;

 private:
  void land(Question& question) noexcept {
    if (question.inFlight) {
      question.inFlight = false;
      --calls;
      wake();
    }
  }

  void forget(Question& question) noexcept {
    land(question);
    if (!question.finished) {
      question.finished = true;
      --open;
    }
  }

  std::unordered_map<std::uint32_t, kj::Own<Question>> questions;
  kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>> waiting;
};

}  // namespace detail

namespace {

// A question of the peer, counted until the message that asked it goes.
struct Asked {
  kj::Own<detail::Ledger> ledger;
  kj::Own<detail::Question> question;
};

// A received message read through the reader it arrived in, under options of its own (a traversal
// limit counted afresh). A message that asked a question keeps its counts until it is destroyed,
// which must then happen on the thread of the ledger; any other may go on any thread, as the
// reader it arrived in may.
class CountedReader final : public capnp::MessageReader {
 public:
  CountedReader(kj::Own<capnp::MessageReader> received, capnp::ReaderOptions options, kj::Maybe<Asked> asked)
      : capnp::MessageReader(options), received(kj::mv(received)), asked(kj::mv(asked)) {}

  ~CountedReader() noexcept(false) override {
    KJ_IF_MAYBE (counted, asked) {
      counted->ledger->messageGone(*counted->question);
    }
  }

  kj::ArrayPtr<const capnp::word> getSegment(unsigned id) override { return received->getSegment(id); }

 private:
  kj::Own<capnp::MessageReader> received;
  kj::Maybe<Asked> asked;
};

// A reader of `received` that does not own it, for a walk with a traversal limit of its own.
class Walk final : public capnp::MessageReader {
 public:
  Walk(capnp::MessageReader& received, capnp::ReaderOptions options)
      : capnp::MessageReader(options), received(received) {}

  kj::ArrayPtr<const capnp::word> getSegment(unsigned id) override { return received.getSegment(id); }

 private:
  capnp::MessageReader& received;
};

// What holding the call in `words` costs: its message, the copy its callee makes of the parameters
// (measured as the copy measures them) and `floorBytes`. A call whose parameters cannot be measured
// within `options` cannot be copied either, and costs only its message and the floor.
std::size_t callCost(capnp::MessageReader& words, const capnp::ReaderOptions& options,
                     std::size_t floorBytes) {
  std::size_t paramsWords = 0;
  kj::runCatchingExceptions([&]() {
    Walk walk(words, options);
    const auto params = walk.getRoot<capnp::rpc::Message>().getCall().getParams();
    paramsWords = params.getContent().targetSize().wordCount;
  });
  return floorBytes + (words.sizeInWords() + paramsWords) * sizeof(capnp::word);
}

std::size_t bytesOf(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) {
  return capnp::computeSerializedSizeInWords(segments) * sizeof(capnp::word);
}

}  // namespace

PeerBoundedMessageStream::PeerBoundedMessageStream(capnp::MessageStream& inner, PeerBounds bounds,
                                                   kj::Function<std::size_t()> unwritten)
    : inner(inner), bounds(bounds), unwritten(kj::mv(unwritten)), ledger(kj::refcounted<detail::Ledger>()) {}

PeerBoundedMessageStream::~PeerBoundedMessageStream() noexcept = default;

bool PeerBoundedMessageStream::overBounds() {
  return !broken && (ledger->calls >= bounds.callsInFlight ||
                     ledger->held + unwritten() + writing > bounds.heldBytes);
}

kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> PeerBoundedMessageStream::tryReadMessage(
    kj::ArrayPtr<kj::AutoCloseFd> fdSpace, capnp::ReaderOptions options,
    kj::ArrayPtr<capnp::word> scratchSpace) {
  if (overBounds()) {
    return readWhenBelow(fdSpace, options, scratchSpace);
  }
  return inner.tryReadMessage(fdSpace, options, scratchSpace)
      .then([this](kj::Maybe<capnp::MessageReaderAndFds>&& message) { return take(kj::mv(message)); });
}

kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> PeerBoundedMessageStream::readWhenBelow(
    kj::ArrayPtr<kj::AutoCloseFd> fdSpace, capnp::ReaderOptions options,
    kj::ArrayPtr<capnp::word> scratchSpace) {
  do {
    co_await ledger->released();
    // The network counts what was written in a continuation of its own: look once it has run.
    co_await kj::evalLast([]() {});
  } while (overBounds());
  co_return take(co_await inner.tryReadMessage(fdSpace, options, scratchSpace));
}

kj::Maybe<capnp::MessageReaderAndFds> PeerBoundedMessageStream::take(
    kj::Maybe<capnp::MessageReaderAndFds>&& message) {
  KJ_IF_MAYBE (received, message) {
    capnp::MessageReader& words = *received->reader;
    const auto root = words.getRoot<capnp::rpc::Message>();
    const std::size_t wireWords = words.sizeInWords();  // once the root is read: the reader is set up
    capnp::ReaderOptions options = words.getOptions();
    KJ_IF_MAYBE (sized, bounds.traversal) {
      options.traversalLimitInWords =
          std::min(options.traversalLimitInWords, std::max(sized->minimumWords, sized->perWord * wireWords));
    }
    kj::Maybe<Asked> asked;
    const auto kind = root.which();
    if (kind == capnp::rpc::Message::CALL || kind == capnp::rpc::Message::BOOTSTRAP) {
      if (ledger->open >= bounds.openQuestions) {
        kj::throwFatalException(KJ_EXCEPTION(
            DISCONNECTED, kj::str("The peer left more than ", bounds.openQuestions,
                                  " questions open (calls and bootstraps without a Finish), the limit of "
                                  "open questions per peer; the connection is closed.")));
      }
      const bool isCall = kind == capnp::rpc::Message::CALL;
      const std::uint32_t id = isCall ? root.getCall().getQuestionId() : root.getBootstrap().getQuestionId();
      const std::size_t cost = isCall ? callCost(words, options, bounds.callFloorBytes) : 0;
      asked = Asked{kj::addRef(*ledger), ledger->ask(id, isCall, cost)};
    } else if (kind == capnp::rpc::Message::FINISH) {
      ledger->finish(root.getFinish().getQuestionId());
    }
    received->reader = kj::heap<CountedReader>(kj::mv(received->reader), options, kj::mv(asked));
  }
  return kj::mv(message);
}

kj::Promise<void> PeerBoundedMessageStream::noticed(
    kj::Promise<void> write,
    kj::ArrayPtr<const kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>> messages) {
  std::size_t bytes = 0;
  kj::Vector<std::pair<std::uint32_t, kj::Own<detail::Question>>> answers;
  for (const auto& segments : messages) {
    bytes += bytesOf(segments);
    capnp::SegmentArrayMessageReader message(segments);
    const auto root = message.getRoot<capnp::rpc::Message>();
    if (root.isReturn()) {
      const std::uint32_t id = root.getReturn().getAnswerId();
      KJ_IF_MAYBE (question, ledger->answered(id)) {
        answers.add(id, kj::mv(*question));
      }
    }
  }
  writing += bytes;
  // Counted as written as the write ends, fails or is dropped, before a held-back read looks again.
  auto ended = kj::defer([this, bytes, ledger = kj::addRef(*ledger), answers = kj::mv(answers)]() mutable {
    writing -= bytes;
    for (auto& [id, question] : answers) {
      ledger->written(id, *question);
    }
    ledger->wake();
  });
  return write.attach(kj::mv(ended)).catch_([this](kj::Exception&& exception) {
    broken = true;
    ledger->wake();
    kj::throwFatalException(kj::mv(exception));
  });
}

kj::Promise<void> PeerBoundedMessageStream::writeMessage(
    kj::ArrayPtr<const int> fds, kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) {
  return noticed(inner.writeMessage(fds, segments), kj::arrayPtr(&segments, 1));
}

kj::Promise<void> PeerBoundedMessageStream::writeMessages(
    kj::ArrayPtr<kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>> batch) {
  return noticed(inner.writeMessages(batch), batch);
}

kj::Maybe<int> PeerBoundedMessageStream::getSendBufferSize() {
  return inner.getSendBufferSize();
}

kj::Promise<void> PeerBoundedMessageStream::end() {
  return inner.end();
}

std::size_t PeerBoundedMessageStream::openQuestions() const {
  return ledger->open;
}

std::size_t PeerBoundedMessageStream::callsInFlight() const {
  return ledger->calls;
}

std::size_t PeerBoundedMessageStream::heldBytes() const {
  return ledger->held;
}

}  // namespace vornak::kj_asio
