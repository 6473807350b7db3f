#pragma once

#include <capnp/serialize-async.h>
#include <kj/async-io.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vornak::kj_asio {
namespace detail {
class RunStore;
class RunReader;
}  // namespace detail

// A message that arrived when the memory for it could not be had: its bytes were read past, and
// what is kept of it is the start of its first segment, where the root and the structs built first
// lie (an RPC message's kind and question id). It reads as a message whose first segment ends
// there and that has no other, so that a pointer beyond fails as one out of bounds does. Owns what
// it keeps; may be read and destroyed on any thread.
class UnallocatedMessage final : public capnp::MessageReader {
 public:
  // What is kept of the first segment at most (256 bytes).
  static constexpr std::size_t keptWords = 32;

  // A message of `words` words whose first segment starts with `start`, of which up to `keptWords`
  // are kept.
  UnallocatedMessage(std::uint64_t words, kj::ArrayPtr<const capnp::word> start,
                     capnp::ReaderOptions options);

  // The size of the message's segments together, as its segment table announced it.
  std::uint64_t words() const { return totalWords; }

  kj::ArrayPtr<const capnp::word> getSegment(unsigned id) override;

 private:
  const std::uint64_t totalWords;
  const std::size_t keptSize;
  std::uint64_t kept[keptWords] = {};  // words, of a type that copies
};

// Receives Cap'n Proto messages from a byte stream, each into memory that grows with what has
// arrived of it, and every large message into memory it has used before.
//
// The stream is read in chunks of up to `bufferWords` words, so that messages that arrive together
// are taken with one read; each received message is then one run of words that its reader owns,
// copied from the chunk or read straight into place where it goes beyond. A message that has not
// all arrived holds memory for what it has brought, not for the size its segment table announces:
// its run starts at no more than `firstRunWords` words and doubles each time it is full, up to that
// size. A peer that announces a large message and sends it slowly, or never, therefore makes the
// receiver hold, address space included, at most twice the bytes it sent beyond the chunk and the
// first run. A run grows by realloc: in place where the allocator can, and one that the allocator
// has mapped by itself by remapping its pages rather than copying them; at worst the doublings copy
// the message's bytes once more.
//
// Runs of large messages (`pooledWords` and more) come from a store that keeps the runs of readers
// already destroyed, up to a bound, for later messages of a similar size, which take a kept run
// whole at once: a connection that receives large messages one after the other reads them into
// memory that is already mapped instead of memory that the allocator has just taken from the system
// and that faults in page by page. Smaller messages take a plain allocation each, and the smallest
// (a call with a few small parameters) none beyond their reader. The words of a message are never
// written while its reader lives. A receiver has a store of its own, or shares one with others
// (`sharedStore`: the connections of one server).
//
// Reading happens on the event-loop thread of the stream, which must outlive this object. Readers
// may be destroyed on any thread and may outlive the receiver: the store is shared with them and
// locks itself. Destroying a receiver with a store of its own frees every kept run at once, and runs
// of readers still alive are freed with their readers; a shared store frees its runs when the last
// receiver, reader and owner of it let go.
class MessageReceiver {
 public:
  // Runs of at least this many words (128 KiB) are taken from the store: the size from which the
  // allocator maps fresh memory for each allocation or returns it when it is freed.
  static constexpr std::size_t pooledWords = 16 * 1024;
  // The chunk read from the stream at most at once (64 KiB).
  static constexpr std::size_t bufferWords = 8 * 1024;
  // What a message that has not all arrived holds at first (128 KiB), however large it announces
  // itself; its run doubles from there as it fills.
  static constexpr std::size_t firstRunWords = 16 * 1024;
  // What the store keeps at most by default.
  static constexpr std::size_t defaultKeptBytes = 16 * 1024 * 1024;

  // A traversal limit that grows with each received message. Pointers that share their target are
  // read once per pointer, so a message of a few words can make a reader that walks it whole (a
  // copy, a conversion) traverse gigabytes; only the traversal limit bounds that. A message is
  // therefore read under the larger of `minimumWords` and `perWord` times its own size: a message
  // of any size can be read whole a few times over, and no message makes its readers traverse
  // much more than it brought.
  struct SizedTraversal {
    std::uint64_t minimumWords;
    std::uint64_t perWord;
  };

  // A store that keeps up to `keptBytes`, for receivers to share.
  static std::shared_ptr<detail::RunStore> sharedStore(std::size_t keptBytes);

  // With a store of its own that keeps up to `keptBytes`. Without `sizedTraversal`, each message is
  // read under the options given to `tryReadMessage`.
  explicit MessageReceiver(kj::AsyncInputStream& stream, std::size_t keptBytes = defaultKeptBytes,
                           kj::Maybe<SizedTraversal> sizedTraversal = nullptr);
  // With `store` (from `sharedStore`), shared with other receivers.
  MessageReceiver(kj::AsyncInputStream& stream, std::shared_ptr<detail::RunStore> store,
                  kj::Maybe<SizedTraversal> sizedTraversal = nullptr);
  ~MessageReceiver() noexcept;
  MessageReceiver(const MessageReceiver&) = delete;
  MessageReceiver& operator=(const MessageReceiver&) = delete;

  // What a read does with a message whose memory cannot be had.
  enum class WithoutMemory {
    fail,      // fails with `std::bad_alloc`, leaving the stream in the middle of the message
    readPast,  // reads past the message's bytes and gives an `UnallocatedMessage` in its place
  };

  // Reads the next message with `options`: none at the end of the stream before a message starts,
  // Cap'n Proto's exception for a stream that ends inside a message, a segment table of no or more
  // than 511 segments, or a message beyond `options.traversalLimitInWords`. When the memory for
  // what arrives cannot be had, as `withoutMemory` says; reading past a message takes a few hundred
  // bytes (what the message's own run held is freed first, and its bytes are read through the
  // chunk), and fails with `std::bad_alloc` only when even those cannot be had.
  // With a sized traversal the message's reader gets the traversal limit that its size gives, never
  // more than `options` allow. Never passes file descriptors. Only one read may be under way at a
  // time; cancelling it leaves the stream in the middle of a message.
  kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> tryReadMessage(
      capnp::ReaderOptions options, WithoutMemory withoutMemory = WithoutMemory::fail);

  // The bytes that the store keeps for reuse now (for every receiver that shares it).
  std::size_t keptBytes() const;

 private:
  // The bytes of the segment table that starts the unread bytes, whose first word must be there;
  // Cap'n Proto's exception for a segment count out of range.
  std::size_t tableBytes() const;
  // Takes the message whose whole segment table starts the unread bytes, with as much of its words
  // as the buffer holds. Cap'n Proto's exception for a message beyond
  // `options.traversalLimitInWords`.
  kj::Own<detail::RunReader> startMessage(capnp::ReaderOptions options);
  // The message whose segment table starts the unread bytes, its words that the buffer does not
  // hold read straight into place.
  kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> readRest(capnp::ReaderOptions options,
                                                              WithoutMemory withoutMemory);
  // What is known of a message being read past: its size and the start of its first segment, as
  // far as it has arrived.
  struct Passing {
    std::uint64_t totalWords;
    std::size_t keptWords;    // of its first segment, at most `UnallocatedMessage::keptWords`
    std::uint64_t consumed;  // the bytes after its segment table taken from the stream
    std::uint64_t kept[UnallocatedMessage::keptWords];  // words, of a type that copies
  };
  // Takes the segment table that starts the unread bytes, for a message that will not be received.
  Passing startPassing();
  // Reads past the rest of the message that `passing` describes.
  kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> readPast(Passing passing, capnp::ReaderOptions options);

  kj::AsyncInputStream& stream;
  // Bytes read and not yet taken by a message lie in [bufferBegin, bufferEnd).
  kj::Array<capnp::word> buffer;
  std::size_t bufferBegin = 0;
  std::size_t bufferEnd = 0;
  // Shared with the readers of pooled messages, and maybe with other receivers.
  std::shared_ptr<detail::RunStore> store;
  bool ownStore;
  kj::Maybe<SizedTraversal> sizedTraversal;
};

// A Cap'n Proto message stream over a byte stream that receives through a `MessageReceiver` (see
// there for what a message being received holds and which memory is reused) and writes to the byte
// stream unchanged, as `capnp::AsyncIoMessageStream` writes. A message whose memory cannot be had
// is read past and read as an `UnallocatedMessage`: the stream goes on with the next one. Reading
// and writing happen on the event-loop thread of the stream, which must outlive this object;
// readers may outlive it and be destroyed on any thread.
class ReusingMessageStream final : public capnp::MessageStream {
 public:
  using SizedTraversal = MessageReceiver::SizedTraversal;
  static constexpr std::size_t defaultKeptBytes = MessageReceiver::defaultKeptBytes;

  explicit ReusingMessageStream(kj::AsyncIoStream& stream, std::size_t keptBytes = defaultKeptBytes,
                                kj::Maybe<SizedTraversal> sizedTraversal = nullptr);
  // Receives into `store` (from `MessageReceiver::sharedStore`), shared with other streams.
  ReusingMessageStream(kj::AsyncIoStream& stream, std::shared_ptr<detail::RunStore> store,
                       kj::Maybe<SizedTraversal> sizedTraversal = nullptr);
  ReusingMessageStream(const ReusingMessageStream&) = delete;
  ReusingMessageStream& operator=(const ReusingMessageStream&) = delete;

  // As `MessageReceiver::tryReadMessage`, reading past a message whose memory cannot be had;
  // `fdSpace` and `scratchSpace` are not used.
  kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> tryReadMessage(
      kj::ArrayPtr<kj::AutoCloseFd> fdSpace, capnp::ReaderOptions options,
      kj::ArrayPtr<capnp::word> scratchSpace) override;
  kj::Promise<void> writeMessage(kj::ArrayPtr<const int> fds,
                                 kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) override;
  kj::Promise<void> writeMessages(
      kj::ArrayPtr<kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>> messages) override;
  kj::Maybe<int> getSendBufferSize() override;
  kj::Promise<void> end() override;

  using capnp::MessageStream::tryReadMessage;
  using capnp::MessageStream::writeMessage;

  // The bytes that the receiver's store keeps for reuse now.
  std::size_t keptBytes() const;

 private:
  MessageReceiver received;
  capnp::AsyncIoMessageStream writer;
};

}  // namespace vornak::kj_asio
