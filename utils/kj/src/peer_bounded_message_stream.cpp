#include "vornak/utils/kj/peer_bounded_message_stream.h"

#include <capnp/message.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <kj/debug.h>
#include <kj/refcount.h>
#include <kj/vector.h>

#include <algorithm>
#include <iterator>
#include <list>
#include <new>
#include <unordered_map>
#include <utility>

namespace vornak::kj_asio {
namespace detail {

// One question the peer asked, from the message that asked it until the peer may use its id again:
// its Finish was read (or a Return that needs none was written), its Return was written (or none
// follows), and the RPC system let go of its message. A call holds its cost while the RPC system
// keeps its message, and its place among the calls in flight until its Return is written, or, when
// the peer finished it first (its Return then holds nothing), until its message goes. A refused
// question never reached the RPC system: it holds nothing but its id, and needs no Finish, as its
// Return says.
struct Question final : kj::Refcounted {
  Question(std::uint32_t id, bool inFlight, std::size_t cost, bool returnFollows, bool refused)
      : id(id),
        cost(cost),
        inFlight(inFlight),
        messageKept(!refused),
        returnPending(returnFollows),
        refused(refused),
        finished(refused) {}

  std::uint32_t id;
  std::size_t cost;
  bool inFlight;
  bool messageKept;
  bool returnPending;
  bool refused;
  bool finished;
};

// The counts of one connection, shared by its stream, the readers it handed out and its writes.
class Ledger final : public kj::Refcounted {
 public:
  // Remembers up to `refusedKept` ids of refused questions whose Returns were written.
  explicit Ledger(std::size_t refusedKept) : refusedKept(refusedKept) {}

  // Whether the peer may still refer to a question by `id`.
  bool uses(std::uint32_t id) const { return questions.find(id) != questions.end(); }

  // Whether any refused question may still be named by the peer.
  bool anyRefused() const { return refusing != 0 || !remembered.empty(); }

  // A refused question whose answer and pipeline the peer may still name: its Return is still to be
  // written, or was written and its id is remembered and not asked again.
  bool refused(std::uint32_t id) const {
    auto at = questions.find(id);
    return at != questions.end() ? at->second->refused : remembered.find(id) != remembered.end();
  }

  // A new question `id`, whose id is not in use: a call costing `cost`, a bootstrap, or one refused.
  // A refused question is not open: its Return tells the peer that it needs no Finish.
  kj::Own<Question> ask(std::uint32_t id, bool isCall, std::size_t cost, bool returnFollows, bool refused) {
    if (!remembered.empty()) {
      forget(id);  // asked again: the id names the new question from now on
    }
    auto question = kj::refcounted<Question>(id, isCall && !refused, cost, returnFollows, refused);
    questions.emplace(id, kj::addRef(*question));
    open += refused ? 0 : 1;
    calls += question->inFlight ? 1 : 0;
    held += cost;
    refusing += refused ? 1 : 0;
    return question;
  }

  // The peer's Finish of `id`; true when it is the Finish of a refused question, which only the
  // stream knew (a peer may send one all the same, or sent it before the Return reached it).
  bool finish(std::uint32_t id) {
    auto at = questions.find(id);
    if (at == questions.end()) {
      // Finished already, or the Return said no Finish was needed: the RPC system ignores it. The
      // peer names a refused question no more once it has finished it.
      return forget(id);
    }
    Question& question = *at->second;
    if (question.refused) {
      return true;
    }
    finishOnce(question);
    release(question);
    return false;
  }

  void messageGone(Question& question) noexcept {
    held -= question.cost;
    question.cost = 0;
    question.messageKept = false;
    if (question.finished || !question.returnPending) {
      land(question);  // a call finished first has its Return cancelled: nothing is held for it
    }
    release(question);
    wake();
  }

  // The question a Return being written answers, if it is counted. While its id is in use no other
  // question may take it, so this is the question the Return was made for.
  kj::Maybe<kj::Own<Question>> answered(std::uint32_t id) {
    auto at = questions.find(id);
    if (at == questions.end() || !at->second->returnPending || at->second->refused) {
      return nullptr;
    }
    return kj::addRef(*at->second);
  }

  // The Return to `question` was written; `finishes` when it told the peer that no Finish is needed.
  void written(Question& question, bool finishes) noexcept {
    question.returnPending = false;
    land(question);
    if (finishes) {
      finishOnce(question);
    }
    release(question);
    if (question.refused) {
      --refusing;
      remember(question.id);
    }
  }

  // Resolves when something is released: a call's message, a place in flight, a write; or when this
  // side starts to await something of the peer.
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
  std::size_t refusing = 0;  // refused questions whose Return is not yet written

 private:
  void land(Question& question) noexcept {
    if (question.inFlight) {
      question.inFlight = false;
      --calls;
      wake();
    }
  }

  void finishOnce(Question& question) noexcept {
    if (!question.finished) {
      question.finished = true;
      --open;
    }
  }

  // The peer may still make calls on the answer to the refused question `id` that it sent before
  // the Return reached it; the oldest id is forgotten to make room.
  void remember(std::uint32_t id) noexcept {
    if (refusedKept == 0) {
      return;
    }
    if (remembered.size() >= refusedKept) {
      remembered.erase(rememberedOrder.front());
      rememberedOrder.pop_front();
    }
    try {
      rememberedOrder.push_back(id);
      try {
        remembered.emplace(id, std::prev(rememberedOrder.end()));
      } catch (...) {
        rememberedOrder.pop_back();
        throw;
      }
    } catch (...) {
      // Out of memory: the id is forgotten at once, as the oldest would be.
    }
  }

  bool forget(std::uint32_t id) noexcept {
    auto at = remembered.find(id);
    if (at == remembered.end()) {
      return false;
    }
    rememberedOrder.erase(at->second);
    remembered.erase(at);
    return true;
  }

  // Lets the id go once the peer may use it again.
  void release(Question& question) noexcept {
    if (question.finished && !question.returnPending && !question.messageKept) {
      auto at = questions.find(question.id);
      if (at != questions.end() && at->second.get() == &question) {
        questions.erase(at);
      }
    }
  }

  std::unordered_map<std::uint32_t, kj::Own<Question>> questions;
  kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>> waiting;
  const std::size_t refusedKept;
  // Ids of refused questions whose Returns were written, oldest first.
  std::list<std::uint32_t> rememberedOrder;
  std::unordered_map<std::uint32_t, std::list<std::uint32_t>::iterator> remembered;
};

}  // namespace detail

// The Return of a refused question, and the question, which it settles once written.
struct PeerBoundedMessageStream::Refusal {
  kj::Own<capnp::MallocMessageBuilder> message;
  kj::Own<detail::Question> question;
  std::size_t bytes;
};

// Refusals written together; owns them until their write ends.
struct PeerBoundedMessageStream::RefusalBatch {
  kj::Vector<Refusal> refusals;
  kj::Array<kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>> segments;
};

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

// The question a call is made on or passes in its parameters, when it names an answer of the peer's
// questions to this side.
kj::Maybe<std::uint32_t> dependsOn(capnp::rpc::Call::Reader call, const detail::Ledger& ledger) {
  const auto target = call.getTarget();
  if (target.isPromisedAnswer() && ledger.refused(target.getPromisedAnswer().getQuestionId())) {
    return target.getPromisedAnswer().getQuestionId();
  }
  for (const auto cap : call.getParams().getCapTable()) {
    if (cap.isReceiverAnswer() && ledger.refused(cap.getReceiverAnswer().getQuestionId())) {
      return cap.getReceiverAnswer().getQuestionId();
    }
  }
  return nullptr;
}

}  // namespace

PeerBoundedMessageStream::PeerBoundedMessageStream(capnp::MessageStream& inner, PeerBounds bounds,
                                                   kj::Function<std::size_t()> unwritten)
    : inner(inner),
      bounds(bounds),
      watchesOwnQuestions(bounds.callsInFlight != PeerBounds::unbounded ||
                          bounds.heldBytes != PeerBounds::unbounded),
      unwritten(kj::mv(unwritten)),
      ledger(kj::refcounted<detail::Ledger>(bounds.refusedQuestionsKept)),
      refusalWrites(*this) {}

PeerBoundedMessageStream::~PeerBoundedMessageStream() noexcept = default;

bool PeerBoundedMessageStream::overBounds(std::size_t pending) const {
  return ledger->calls >= bounds.callsInFlight || ledger->held + pending > bounds.heldBytes;
}

bool PeerBoundedMessageStream::awaitsPeer() const {
  return !ownQuestions.empty() || !ownEmbargoes.empty();
}

bool PeerBoundedMessageStream::heldBack() {
  if (broken) {
    return false;
  }
  const std::size_t pending = unwritten() + writing;
  // A peer that does not read what it is sent cannot be answered, whatever this side awaits.
  return pending > bounds.heldBytes || (overBounds(pending) && !awaitsPeer()) ||
         ledger->refusing >= bounds.refusalsQueued;
}

kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> PeerBoundedMessageStream::tryReadMessage(
    kj::ArrayPtr<kj::AutoCloseFd> fdSpace, capnp::ReaderOptions options,
    kj::ArrayPtr<capnp::word> scratchSpace) {
  if (heldBack()) {
    return readWhenReleased(fdSpace, options, scratchSpace);
  }
  // Not a coroutine: this is every served call's read. A failure is the read's, never the caller's;
  // the RPC system ends the connection with it as its reason (`endForAReason`).
  return kj::evalNow([&]() { return inner.tryReadMessage(fdSpace, options, scratchSpace); })
      .then(
          [this, fdSpace, options, scratchSpace](kj::Maybe<capnp::MessageReaderAndFds>&& message)
              -> kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> {
            KJ_IF_MAYBE (received, message) {
              bool delivered = false;
              try {
                delivered = take(*received);
              } catch (...) {
                endForAReason();
                throw;
              }
              if (!delivered) {
                return tryReadMessage(fdSpace, options, scratchSpace);
              }
            }
            return kj::mv(message);
          },
          [this](kj::Exception&& failure) -> kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> {
            endForAReason();
            return kj::mv(failure);
          });
}

kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> PeerBoundedMessageStream::readWhenReleased(
    kj::ArrayPtr<kj::AutoCloseFd> fdSpace, capnp::ReaderOptions options,
    kj::ArrayPtr<capnp::word> scratchSpace) {
  do {
    co_await ledger->released();
    // The network counts what was written in a continuation of its own: look once it has run.
    co_await kj::evalLast([]() {});
  } while (heldBack());
  co_return co_await tryReadMessage(fdSpace, options, scratchSpace);
}

void PeerBoundedMessageStream::checkAsked(std::uint32_t id) const {
  if (ledger->uses(id)) {
    kj::throwFatalException(KJ_EXCEPTION(
        FAILED, kj::str("The peer asked question ", id,
                        " again before it could have received the Return of its earlier question with "
                        "that id (an id is free again only once its Return was received and, unless "
                        "the Return said none is needed, its Finish sent); the connection is closed.")));
  }
  if (ledger->open >= bounds.openQuestions) {
    kj::throwFatalException(KJ_EXCEPTION(
        DISCONNECTED, kj::str("The peer left more than ", bounds.openQuestions,
                              " questions open (calls and bootstraps without a Finish), the limit of "
                              "open questions per peer; the connection is closed.")));
  }
}

bool PeerBoundedMessageStream::takeUnallocated(capnp::MessageReaderAndFds& received,
                                               UnallocatedMessage& passed) {
  struct Header {
    capnp::rpc::Message::Which which;
    std::uint32_t id;
    bool releaseParamCaps;
    bool noFinishNeeded;
  };
  // Read from what was kept of the message: a pointer beyond it fails, and so does the read.
  kj::Maybe<Header> header;
  kj::runCatchingExceptions([&passed, &header]() {
    const auto root = passed.getRoot<capnp::rpc::Message>();
    switch (root.which()) {
      case capnp::rpc::Message::CALL:
        header = Header{root.which(), root.getCall().getQuestionId(), false, false};
        break;
      case capnp::rpc::Message::BOOTSTRAP:
        header = Header{root.which(), root.getBootstrap().getQuestionId(), false, false};
        break;
      case capnp::rpc::Message::RETURN: {
        const auto answer = root.getReturn();
        header = Header{root.which(), answer.getAnswerId(), answer.getReleaseParamCaps(),
                        answer.getNoFinishNeeded()};
        break;
      }
      default:
        break;
    }
  });
  const std::uint64_t bytes = passed.words() * sizeof(capnp::word);
  KJ_IF_MAYBE (found, header) {
    if (found->which != capnp::rpc::Message::RETURN) {
      checkAsked(found->id);
      const kj::StringPtr kind = found->which == capnp::rpc::Message::CALL ? "call" : "bootstrap";
      refuse(found->id, kj::str("Out of memory: this ", kind, "'s message of ", bytes,
                                " bytes could not be allocated."));
      return false;
    }
    auto message = kj::heap<capnp::MallocMessageBuilder>(64);
    auto answer = message->initRoot<capnp::rpc::Message>().initReturn();
    answer.setAnswerId(found->id);
    answer.setReleaseParamCaps(found->releaseParamCaps);
    answer.setNoFinishNeeded(found->noFinishNeeded);
    auto exception = answer.initException();
    exception.setType(capnp::rpc::Exception::Type::OVERLOADED);
    exception.setReason(kj::str(unallocatedAnswer, bytes, " bytes could not be allocated."));
    auto words = capnp::messageToFlatArray(*message);
    auto reader = kj::heap<capnp::FlatArrayMessageReader>(words, passed.getOptions());
    received.reader = reader.attach(kj::mv(words));
    return true;
  }
  throw std::bad_alloc();
}

bool PeerBoundedMessageStream::take(capnp::MessageReaderAndFds& received) {
  if (auto* passed = dynamic_cast<UnallocatedMessage*>(received.reader.get())) {
    if (!takeUnallocated(received, *passed)) {
      return false;
    }
  }
  capnp::MessageReader& words = *received.reader;
  const auto root = words.getRoot<capnp::rpc::Message>();
  const std::size_t wireWords = words.sizeInWords();  // once the root is read: the reader is set up
  capnp::ReaderOptions options = words.getOptions();
  KJ_IF_MAYBE (sized, bounds.traversal) {
    options.traversalLimitInWords =
        std::min(options.traversalLimitInWords, std::max(sized->minimumWords, sized->perWord * wireWords));
  }
  kj::Maybe<Asked> asked;
  switch (root.which()) {
    case capnp::rpc::Message::CALL:
    case capnp::rpc::Message::BOOTSTRAP: {
      const bool isCall = root.isCall();
      const std::uint32_t id = isCall ? root.getCall().getQuestionId() : root.getBootstrap().getQuestionId();
      checkAsked(id);
      KJ_IF_MAYBE (reason, refusal(root)) {
        refuse(id, *reason);
        return false;
      }
      // A call that asks for no Return (only its pipeline is used) gets none, unless its results are
      // redirected.
      const bool returnFollows = !isCall || !root.getCall().getOnlyPromisePipeline() ||
                                 !root.getCall().getSendResultsTo().isCaller();
      const std::size_t cost = isCall ? callCost(words, options, bounds.callFloorBytes) : 0;
      asked = Asked{kj::addRef(*ledger), ledger->ask(id, isCall, cost, returnFollows, false)};
      break;
    }
    case capnp::rpc::Message::FINISH:
      if (ledger->finish(root.getFinish().getQuestionId())) {
        return false;  // the Finish of a question the RPC system never saw
      }
      break;
    case capnp::rpc::Message::RETURN:
      if (watchesOwnQuestions) {
        ownQuestions.erase(root.getReturn().getAnswerId());
      }
      break;
    case capnp::rpc::Message::DISEMBARGO: {
      const auto context = root.getDisembargo().getContext();
      if (watchesOwnQuestions && context.isReceiverLoopback()) {
        ownEmbargoes.erase(context.getReceiverLoopback());
      }
      break;
    }
    default:
      break;
  }
  received.reader = kj::heap<CountedReader>(kj::mv(received.reader), options, kj::mv(asked));
  return true;
}

kj::Maybe<kj::String> PeerBoundedMessageStream::refusal(capnp::rpc::Message::Reader root) {
  if (broken) {
    return nullptr;
  }
  const kj::StringPtr kind = root.isCall() ? "call" : "bootstrap";
  if (root.isCall() && ledger->anyRefused()) {
    KJ_IF_MAYBE (refused, dependsOn(root.getCall(), *ledger)) {
      return kj::str("This call was refused: it depends on the answer to question ", *refused,
                     ", which was refused as the server was overloaded.");
    }
  }
  const std::size_t pending = unwritten() + writing;
  if (!overBounds(pending) || !awaitsPeer()) {
    return nullptr;
  }
  if (ledger->calls >= bounds.callsInFlight) {
    return kj::str("This ", kind, " was refused: its connection holds ", ledger->calls,
                   " calls not yet answered, the limit, while the server waits for answers from the caller.");
  }
  return kj::str("This ", kind,
                 " was refused: the calls of its connection and the answers not yet written hold ",
                 ledger->held + pending, " bytes, past the limit of ", bounds.heldBytes,
                 ", while the server waits for answers from the caller.");
}

void PeerBoundedMessageStream::refuse(std::uint32_t id, kj::StringPtr reason) {
  auto message = kj::heap<capnp::MallocMessageBuilder>(64 + reason.size() / sizeof(capnp::word));
  auto answer = message->initRoot<capnp::rpc::Message>().initReturn();
  answer.setAnswerId(id);
  answer.setReleaseParamCaps(true);  // the peer releases what it passed: this side imported none of it
  // Nothing is kept for the question that only the peer's later messages could release: calls made
  // on its answer are told apart by its id while that is remembered, and a Finish sent all the same
  // is swallowed.
  answer.setNoFinishNeeded(true);
  auto exception = answer.initException();
  exception.setType(capnp::rpc::Exception::Type::OVERLOADED);
  exception.setReason(reason);
  const std::size_t bytes = bytesOf(message->getSegmentsForOutput());
  refusals.add(Refusal{kj::mv(message), ledger->ask(id, false, 0, true, true), bytes});
  writing += bytes;
  writeRefusals();
}

void PeerBoundedMessageStream::writeRefusals() {
  if (refusalsWriting || networkWriting || ending || refusals.empty()) {
    return;
  }
  auto batch = kj::heap<RefusalBatch>();
  batch->refusals = kj::mv(refusals);
  auto segments =
      kj::heapArrayBuilder<kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>>(batch->refusals.size());
  for (auto& refused : batch->refusals) {
    segments.add(refused.message->getSegmentsForOutput());
  }
  batch->segments = segments.finish();
  refusalsWriting = true;
  auto write = kj::evalNow([this, &batch]() { return inner.writeMessages(batch->segments); });
  refusalWrites.add(write
                        .catch_([this](kj::Exception&&) {
                          broken = true;  // the connection's next read or write says so
                        })
                        .then([this, batch = kj::mv(batch)]() mutable { refusalsWritten(*batch); }));
}

void PeerBoundedMessageStream::refusalsWritten(RefusalBatch& batch) {
  refusalsWriting = false;
  for (auto& refused : batch.refusals) {
    writing -= refused.bytes;
    ledger->written(*refused.question, false);
  }
  KJ_IF_MAYBE (turn, networkTurn) {
    (*turn)->fulfill();
    networkTurn = nullptr;
  } else {
    writeRefusals();
  }
  ledger->wake();
}

void PeerBoundedMessageStream::taskFailed(kj::Exception&&) {
  broken = true;
  ledger->wake();
}

template <typename Write>
kj::Promise<void> PeerBoundedMessageStream::noticed(
    Write&& write,
    kj::ArrayPtr<const kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>> messages) {
  struct Answer {
    kj::Own<detail::Question> question;
    bool finishes;
  };
  std::size_t bytes = 0;
  kj::Vector<Answer> answers;
  bool asks = false;
  for (const auto& segments : messages) {
    bytes += bytesOf(segments);
    capnp::SegmentArrayMessageReader message(segments);
    const auto root = message.getRoot<capnp::rpc::Message>();
    switch (root.which()) {
      case capnp::rpc::Message::RETURN: {
        const auto answer = root.getReturn();
        KJ_IF_MAYBE (question, ledger->answered(answer.getAnswerId())) {
          answers.add(Answer{kj::mv(*question), answer.getNoFinishNeeded()});
        }
        break;
      }
      case capnp::rpc::Message::CALL:
        if (watchesOwnQuestions) {
          asks |= ownQuestions.insert(root.getCall().getQuestionId()).second;
        }
        break;
      case capnp::rpc::Message::BOOTSTRAP:
        if (watchesOwnQuestions) {
          asks |= ownQuestions.insert(root.getBootstrap().getQuestionId()).second;
        }
        break;
      case capnp::rpc::Message::DISEMBARGO: {
        const auto context = root.getDisembargo().getContext();
        if (watchesOwnQuestions && context.isSenderLoopback()) {
          asks |= ownEmbargoes.insert(context.getSenderLoopback()).second;
        }
        break;
      }
      case capnp::rpc::Message::ABORT:
        endForAReason();
        break;
      default:
        break;
    }
  }
  if (asks) {
    ledger->wake();  // a read held back while nothing was awaited may go on now
  }
  kj::Promise<void> started = nullptr;
  if (refusalsWriting) {
    auto paf = kj::newPromiseAndFulfiller<void>();
    networkTurn = kj::mv(paf.fulfiller);
    started = paf.promise.then(kj::fwd<Write>(write));
  } else {
    started = kj::evalNow(write);
  }
  networkWriting = true;
  writing += bytes;
  // Counted as written as the write ends, fails or is dropped, before a held-back read looks again.
  auto ended = kj::defer([this, bytes, ledger = kj::addRef(*ledger), answers = kj::mv(answers)]() mutable {
    writing -= bytes;
    networkWriting = false;
    for (auto& answer : answers) {
      ledger->written(*answer.question, answer.finishes);
    }
    writeRefusals();
    ledger->wake();
  });
  return started.attach(kj::mv(ended)).catch_([this](kj::Exception&& exception) {
    broken = true;
    ledger->wake();
    kj::throwFatalException(kj::mv(exception));
  });
}

kj::Promise<void> PeerBoundedMessageStream::writeMessage(
    kj::ArrayPtr<const int> fds, kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) {
  return noticed([this, fds, segments]() { return inner.writeMessage(fds, segments); },
                 kj::arrayPtr(&segments, 1));
}

kj::Promise<void> PeerBoundedMessageStream::writeMessages(
    kj::ArrayPtr<kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>> batch) {
  return noticed([this, batch]() { return inner.writeMessages(batch); }, batch);
}

kj::Maybe<int> PeerBoundedMessageStream::getSendBufferSize() {
  return inner.getSendBufferSize();
}

kj::Promise<void> PeerBoundedMessageStream::end() {
  ending = true;  // refusals not yet written are dropped with the connection
  if (refusalsWriting) {
    auto paf = kj::newPromiseAndFulfiller<void>();
    networkTurn = kj::mv(paf.fulfiller);
    return paf.promise.then([this]() { return inner.end(); });
  }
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

bool PeerBoundedMessageStream::endedForAReason() const {
  return aborting;
}

kj::Promise<void> PeerBoundedMessageStream::whenEndedForAReason() {
  if (aborting) {
    return kj::READY_NOW;
  }
  auto paf = kj::newPromiseAndFulfiller<void>();
  abortWatcher = kj::mv(paf.fulfiller);
  return kj::mv(paf.promise);
}

void PeerBoundedMessageStream::endForAReason() {
  aborting = true;
  KJ_IF_MAYBE (watcher, abortWatcher) {
    (*watcher)->fulfill();
    abortWatcher = nullptr;
  }
}

}  // namespace vornak::kj_asio
