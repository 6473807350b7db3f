#pragma once

#include <capnp/rpc.capnp.h>
#include <capnp/serialize-async.h>
#include <kj/async.h>
#include <kj/function.h>
#include <kj/vector.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_set>

#include "vornak/utils/kj/reusing_message_stream.h"

namespace vornak::kj_asio {
namespace detail {
class Ledger;
}

// What one peer of a two-party RPC connection may make its process hold. A count or size given as
// `unbounded` is not checked.
struct PeerBounds {
  static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();
  // The open questions that served and client connections allow a peer. A peer that waits for each
  // answer before it finishes the question has no more open than it has calls in flight; this
  // leaves room for 32 times the calls a served connection takes at once, and for the answers in
  // transit while the peer reads slowly. An open question costs up to about 3 KiB on a client (its
  // answer table entry and the answer it keeps), about a kilobyte on a server.
  static constexpr std::size_t openQuestionsPerPeer = 4 * 1024;

  // Questions the peer has asked (calls and bootstraps) and not finished: each keeps an entry of
  // the RPC system's answer table, and whatever the answer holds, until the peer's Finish. Past
  // it the connection ends.
  std::size_t openQuestions = unbounded;
  // Calls taken and not yet answered, an answer counting until its Return is written. Bounds the
  // answers being built, whose size is the served program's choice.
  std::size_t callsInFlight = unbounded;
  // What the calls being served hold (`callCost` each) and the bytes waiting to be written
  // together.
  std::size_t heldBytes = unbounded;
  // What a call costs to hold beyond its message and the copy of its parameters: the state of a
  // call waiting for its answer, native and in the served program.
  std::size_t callFloorBytes = 0;
  // Refused questions whose Returns are not yet written: at the bound, reads wait until some are.
  std::size_t refusalsQueued = unbounded;
  // Ids of refused questions remembered once their Returns are written, so that calls the peer
  // made on their answers before the Returns reached it are refused too: past the bound the oldest
  // is forgotten (a call on its answer then reaches the RPC system, which fails that call as one on
  // an answer it does not know).
  std::size_t refusedQuestionsKept = unbounded;
  // Each received message is read under the traversal limit its size gives (see `SizedTraversal`),
  // never more than the options of the read allow; without it, under the options of the read.
  kj::Maybe<ReusingMessageStream::SizedTraversal> traversal;
};

// The messages of one RPC connection, read from and written to `inner`, with what the peer makes
// this side hold counted where the messages enter: the questions it leaves open, the calls it has
// made and not been answered, and what they cost to keep (the call's message, a copy of its
// parameters, `callFloorBytes`) for as long as the RPC system keeps the call's message. Bytes the
// connection has yet to write (`unwritten`, and what was handed to `inner` and not written yet)
// count towards `heldBytes` too.
//
// Past `callsInFlight` or `heldBytes` the peer's new work waits or is refused, but what settles this
// side's own questions is always read, as that is what the calls being served may wait for (a served
// call that calls a capability its caller sent). Messages are delivered in the order read, never
// reordered. The stream watches what this side asks the peer: a Call or Bootstrap handed to it to
// write awaits the peer's Return with that id, a Disembargo of the sender-loopback kind awaits the
// peer's loopback Disembargo. Past a bound:
// - while this side awaits nothing from the peer, the next read waits until the connection is below
//   the bounds again or this side starts to await something (no read could settle anything meanwhile);
// - while it awaits something, reading goes on, and a Call or Bootstrap taken past the bound is
//   refused here: the RPC system never sees it, the stream writes its Return itself (an OVERLOADED
//   exception naming the limit, with `releaseParamCaps` and `noFinishNeeded`), and swallows a Finish
//   the peer sends for it all the same. A later Call that is made on the answer of a refused
//   question or passes it in its parameters is refused the same way, until the peer asks a new
//   question with that id, finishes it, or the id is forgotten (`refusedQuestionsKept`).
// Bytes waiting to be written past `heldBytes` on their own hold every read back, whatever this side
// awaits: a peer that does not read cannot be answered anyway, and so do `refusalsQueued` refusals
// not yet written. The bounds apply to messages as they are taken: the message that passes a bound
// is taken whole. A refused question is not open, and nothing kept for it waits for the peer's later
// messages; the Returns this stream writes count as bytes to be written and never overlap the RPC
// system's writes on `inner`.
//
// A question id is in use from the question that takes it until the peer may have received its
// Return (written to `inner`, or none follows) and has finished it (or was told that it need not, as
// every refusal tells it), and the RPC system has let go of its message. A peer that asks a question
// with an id in use breaks the protocol, and the Return of the earlier question would count as the
// later one's: the read that takes it fails with a FAILED exception naming the id, and the RPC
// system ends the connection with it. A peer past `openQuestions` gets a DISCONNECTED exception from
// the read that takes the question, naming the limit.
//
// A message that `inner` could not allocate and read past (an `UnallocatedMessage`) fails only what
// it carried, in its place among the messages: a Call or Bootstrap is refused as above, with an
// OVERLOADED exception that names the lack of memory; a Return is handed on as a Return of the same
// answer id, `releaseParamCaps` and `noFinishNeeded` that carries an OVERLOADED exception whose
// reason begins with `unallocatedAnswer`, so that the question it answers fails alone.
// Capabilities the peer sent in such a message were never imported: the peer keeps them until the
// connection ends. A message that is of another kind, or whose header does not lie in what was kept
// of it, fails the read with `std::bad_alloc`, and with it the connection.
//
// Messages taken are returned as readers that keep their counts until they are destroyed; they may
// outlive this stream and must be destroyed on the thread of its event loop, where everything here
// lives. Once a write has failed, reads are never held back and nothing is refused: the connection
// is broken and its next read says so. Running out of memory here fails the read or the write, and
// with it the connection, never the process.
class PeerBoundedMessageStream final : public capnp::MessageStream, private kj::TaskSet::ErrorHandler {
 public:
  // How the reason of the Return that stands in for an answer that could not be allocated begins;
  // it goes on with "<bytes> bytes could not be allocated.". The RPC system hands it to the
  // question's caller as a remote exception.
  static constexpr kj::StringPtr unallocatedAnswer = "Out of memory: an answer of "_kj;

  // `inner` must outlive this stream. `unwritten` gives the bytes that the connection's network has
  // queued and not yet handed to this stream to be written.
  PeerBoundedMessageStream(capnp::MessageStream& inner, PeerBounds bounds,
                           kj::Function<std::size_t()> unwritten);
  ~PeerBoundedMessageStream() noexcept;
  PeerBoundedMessageStream(const PeerBoundedMessageStream&) = delete;
  PeerBoundedMessageStream& operator=(const PeerBoundedMessageStream&) = delete;

  kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> tryReadMessage(
      kj::ArrayPtr<kj::AutoCloseFd> fdSpace, capnp::ReaderOptions options,
      kj::ArrayPtr<capnp::word> scratchSpace) override;
  kj::Promise<void> writeMessage(kj::ArrayPtr<const int> fds,
                                 kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) override;
  kj::Promise<void> writeMessages(
      kj::ArrayPtr<kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>> batch) override;
  kj::Maybe<int> getSendBufferSize() override;
  kj::Promise<void> end() override;

  using capnp::MessageStream::tryReadMessage;
  using capnp::MessageStream::writeMessage;

  // What is counted now: questions open, calls in flight, bytes held by calls being served.
  std::size_t openQuestions() const;
  std::size_t callsInFlight() const;
  std::size_t heldBytes() const;
  // Whether the connection is ending for a reason this side gives the peer in an Abort: a read
  // failed (a bound, a protocol fault, the stream), or an Abort was handed over to be written.
  bool endedForAReason() const;
  // Resolves once `endedForAReason()` holds; at most one such promise may be pending at a time.
  kj::Promise<void> whenEndedForAReason();

 private:
  struct Refusal;
  struct RefusalBatch;

  bool overBounds(std::size_t pending) const;
  bool awaitsPeer() const;
  bool heldBack();
  // Waits until reads are no longer held back, then reads.
  kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> readWhenReleased(kj::ArrayPtr<kj::AutoCloseFd> fdSpace,
                                                                      capnp::ReaderOptions options,
                                                                      kj::ArrayPtr<capnp::word> scratchSpace);
  // Counts `message` in and says whether it goes to the RPC system: false for a message the stream
  // dealt with itself (a refused question, the Finish of one).
  bool take(capnp::MessageReaderAndFds& message);
  // Deals with a message that `inner` read past for lack of memory, as `take` does: false for a
  // refused question; true once `message` is the Return that stands in for an answer.
  bool takeUnallocated(capnp::MessageReaderAndFds& message, UnallocatedMessage& passed);
  // Fails the read that takes a question `id` that the peer may not ask now.
  void checkAsked(std::uint32_t id) const;
  // Whether the question `root` asks is to be refused, and with which reason.
  kj::Maybe<kj::String> refusal(capnp::rpc::Message::Reader root);
  void refuse(std::uint32_t id, kj::StringPtr reason);
  // Writes the refusals queued once nothing else is being written on `inner`.
  void writeRefusals();
  void refusalsWritten(RefusalBatch& batch);
  // Starts `write` on `inner` once no refusal is being written there, counting the questions this
  // side asks and the Returns among `messages` as written once it ends, however it ends.
  template <typename Write>
  kj::Promise<void> noticed(Write&& write,
                            kj::ArrayPtr<const kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>> messages);
  void taskFailed(kj::Exception&& exception) override;
  void endForAReason();

  capnp::MessageStream& inner;
  PeerBounds bounds;
  // Whether the questions this side asks are followed: only bounds other than the open questions
  // can be passed.
  bool watchesOwnQuestions;
  kj::Function<std::size_t()> unwritten;
  std::size_t writing = 0;  // bytes handed to `inner`, or queued as refusals, whose write has not ended
  bool broken = false;
  bool ending = false;
  bool aborting = false;
  kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>> abortWatcher;
  bool networkWriting = false;  // a write of the RPC system's is on `inner` or waiting for its turn
  bool refusalsWriting = false;
  kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>> networkTurn;  // the RPC system's write waiting
  // Questions of this side (Calls, Bootstraps) awaiting the peer's Return, and embargoes awaiting
  // the peer's loopback Disembargo.
  std::unordered_set<std::uint32_t> ownQuestions;
  std::unordered_set<std::uint32_t> ownEmbargoes;
  kj::Vector<Refusal> refusals;  // Returns of refused questions not yet handed to `inner`
  // Shared with the readers handed out and the writes under way.
  kj::Own<detail::Ledger> ledger;
  kj::TaskSet refusalWrites;  // destroyed first: cancels a write of refusals on `inner`
};

}  // namespace vornak::kj_asio
