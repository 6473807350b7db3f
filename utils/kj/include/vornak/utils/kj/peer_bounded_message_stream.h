#pragma once

#include <capnp/serialize-async.h>
#include <kj/async.h>
#include <kj/function.h>

#include <cstddef>
#include <cstdint>
#include <limits>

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
  // Calls taken and not yet answered, an answer counting until its Return is written: past it, the
  // connection's next messages wait unread. Bounds the answers being built, whose size is the
  // served program's choice.
  std::size_t callsInFlight = unbounded;
  // What the calls being served hold (`callCost` each) and the bytes waiting to be written
  // together: past it, the connection's next messages wait unread.
  std::size_t heldBytes = unbounded;
  // What a call costs to hold beyond its message and the copy of its parameters: the state of a
  // call waiting for its answer, native and in the served program.
  std::size_t callFloorBytes = 0;
  // Each received message is read under the traversal limit its size gives (see `SizedTraversal`),
  // never more than the options of the read allow; without it, under the options of the read.
  kj::Maybe<ReusingMessageStream::SizedTraversal> traversal;
};

// The messages of one RPC connection, read from and written to `inner`, with what the peer makes
// this side hold counted where the messages enter: the questions it leaves open, the calls it has
// made and not been answered, and what they cost to keep (the call's message, a copy of its
// parameters, `callFloorBytes`) for as long as the RPC system keeps the call's message. Bytes the
// connection has yet to write (`unwritten`, and what was handed to `inner` and not written yet)
// count towards `heldBytes` too. The bounds apply to messages as they are taken: the message that
// passes a bound is taken whole, and those after it wait.
//
// Messages taken are returned as readers that keep their counts until they are destroyed; they may
// outlive this stream and must be destroyed on the thread of its event loop, where everything here
// lives. Once a write has failed, reads are never held back: the connection is broken and its next
// read says so. A peer past `openQuestions` gets a DISCONNECTED exception from the read that takes
// the question, naming the limit. Running out of memory here fails the read or the write, and with
// it the connection, never the process.
class PeerBoundedMessageStream final : public capnp::MessageStream {
 public:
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

 private:
  bool overBounds();
  kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> readWhenBelow(kj::ArrayPtr<kj::AutoCloseFd> fdSpace,
                                                                     capnp::ReaderOptions options,
                                                                     kj::ArrayPtr<capnp::word> scratchSpace);
  kj::Maybe<capnp::MessageReaderAndFds> take(kj::Maybe<capnp::MessageReaderAndFds>&& message);
  // Counts the Returns among `segments` as written once `write` ends, however it ends.
  kj::Promise<void> noticed(kj::Promise<void> write,
                            kj::ArrayPtr<const kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>> messages);

  capnp::MessageStream& inner;
  PeerBounds bounds;
  kj::Function<std::size_t()> unwritten;
  std::size_t writing = 0;  // bytes handed to `inner` whose write has not ended
  bool broken = false;
  // Shared with the readers handed out and the writes under way.
  kj::Own<detail::Ledger> ledger;
};

}  // namespace vornak::kj_asio
