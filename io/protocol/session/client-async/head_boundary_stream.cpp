#include "io/protocol/session/client-async/head_boundary_stream.h"

#include <algorithm>

namespace vornak {

namespace {

// KJ's HTTP reader looks for the empty line only from this offset of the message on; finding it
// any earlier here would stop guarding while KJ still reads, and lose bytes all the same.
constexpr size_t firstPossibleHeadEnd = 4;

}  // namespace

HeadBoundaryStream::HeadBoundaryStream(kj::Own<kj::AsyncIoStream> inner) : inner_(kj::mv(inner)) {}

kj::Own<kj::AsyncIoStream> HeadBoundaryStream::release(kj::Own<HeadBoundaryStream> self) {
  if (self->pending_.size() == 0) {
    return kj::mv(self->inner_);
  }
  return kj::mv(self);
}

size_t HeadBoundaryStream::scanForHeadEnd(kj::ArrayPtr<const kj::byte> bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const kj::byte b = bytes[i];
    // Same rule as KJ's reader: a line feed ends the head when the line before it was empty,
    // that is when it follows "\n" or "\n\r".
    if (b == '\n' && seen_ + i >= firstPossibleHeadEnd &&
        (last_ == '\n' || (last_ == '\r' && beforeLast_ == '\n'))) {
      headDone_ = true;
      return i + 1;
    }
    beforeLast_ = last_;
    last_ = b;
  }
  seen_ += bytes.size();
  return bytes.size();
}

kj::Promise<size_t> HeadBoundaryStream::tryRead(void* buffer, size_t minBytes, size_t maxBytes) {
  auto* out = static_cast<kj::byte*>(buffer);
  if (pending_.size() > 0) {
    const size_t n = kj::min(pending_.size(), maxBytes);
    // A read of no bytes may come without a buffer, which memcpy must never see.
    std::copy_n(pending_.begin(), n, out);
    pending_ = pending_.slice(n, pending_.size());
    if (pending_.size() == 0) {
      heldBack_ = nullptr;
    }
    if (n >= minBytes) {
      return n;
    }
    return inner_->tryRead(out + n, minBytes - n, maxBytes - n).then([n](size_t more) { return n + more; });
  }
  if (headDone_) {
    return inner_->tryRead(buffer, minBytes, maxBytes);
  }
  return inner_->tryRead(buffer, minBytes, maxBytes).then([this, out, minBytes](size_t n) -> size_t {
    // Never return fewer bytes than the caller demands: that would read as the end of the stream.
    const size_t cut = kj::max(scanForHeadEnd(kj::arrayPtr(out, n)), kj::min(minBytes, n));
    if (cut < n) {
      heldBack_ = kj::heapArray<kj::byte>(kj::arrayPtr(out + cut, n - cut));
      pending_ = heldBack_;
    }
    return cut;
  });
}

kj::Promise<void> HeadBoundaryStream::write(const void* buffer, size_t size) {
  return inner_->write(buffer, size);
}

kj::Promise<void> HeadBoundaryStream::write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) {
  return inner_->write(pieces);
}

kj::Promise<void> HeadBoundaryStream::whenWriteDisconnected() {
  return inner_->whenWriteDisconnected();
}

void HeadBoundaryStream::shutdownWrite() {
  inner_->shutdownWrite();
}

void HeadBoundaryStream::abortRead() {
  inner_->abortRead();
}

void HeadBoundaryStream::getsockname(struct sockaddr* addr, kj::uint* length) {
  inner_->getsockname(addr, length);
}

void HeadBoundaryStream::getpeername(struct sockaddr* addr, kj::uint* length) {
  inner_->getpeername(addr, length);
}

}  // namespace vornak
