#pragma once

// A stream that never hands out a byte beyond the head of the HTTP message read through it.
//
// KJ's HTTP input stream reads ahead into a buffer of its own. After a 101 answer the bytes that
// follow the answer's head belong to the protocol the connection switched to, and whatever the HTTP
// reader buffered would be lost with it. Reading the head through this stream keeps those bytes
// here instead, so that the connection can be handed on with nothing missing.

#include <kj/async-io.h>

namespace vornak {

// Owns the connection it wraps. Until the end of a message head (an empty line: "\n\n" or
// "\n\r\n") has passed through `tryRead`, a read returns no byte after that empty line unless the
// caller's `minBytes` demands it; the bytes beyond it are held back and delivered first by the
// following reads. Writes and the other operations go straight to the wrapped stream.
//
// Lives on the event-loop thread of the wrapped stream; at most one read may be pending at a time
// (as for any KJ stream). Destroying it with a read pending is not allowed (KJ's rule too).
class HeadBoundaryStream final : public kj::AsyncIoStream {
 public:
  explicit HeadBoundaryStream(kj::Own<kj::AsyncIoStream> inner);

  // The connection to use once the head has been read: the wrapped stream itself when nothing is
  // held back, otherwise `self`, which delivers the held-back bytes before the rest.
  static kj::Own<kj::AsyncIoStream> release(kj::Own<HeadBoundaryStream> self);

  kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override;
  kj::Promise<void> write(const void* buffer, size_t size) override;
  kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override;
  kj::Promise<void> whenWriteDisconnected() override;
  void shutdownWrite() override;
  void abortRead() override;
  void getsockname(struct sockaddr* addr, kj::uint* length) override;
  void getpeername(struct sockaddr* addr, kj::uint* length) override;

 private:
  // Finds the end of the head among `bytes`, which directly follow those already read. Returns the
  // count of bytes up to and including the end, or `bytes.size()` when the end is not among them.
  size_t scanForHeadEnd(kj::ArrayPtr<const kj::byte> bytes);

  kj::Own<kj::AsyncIoStream> inner_;
  bool headDone_ = false;
  // Head bytes scanned before the current read.
  size_t seen_ = 0;
  // The last two bytes of the head read so far, to find an empty line split across reads.
  kj::byte last_ = 0;
  kj::byte beforeLast_ = 0;
  // Bytes read from `inner_` after the head that no caller has been given yet.
  kj::Array<kj::byte> heldBack_;
  kj::ArrayPtr<kj::byte> pending_;
};

}  // namespace vornak
