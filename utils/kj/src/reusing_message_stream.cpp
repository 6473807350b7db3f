#include "vornak/utils/kj/reusing_message_stream.h"

#include <capnp/endian.h>
#include <kj/debug.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace vornak::kj_asio {
namespace detail {

// The kept runs of one stream. Locked: readers give their runs back from whichever thread destroys
// them.
class RunStore {
 public:
  explicit RunStore(std::size_t limitBytes) : limitBytes(limitBytes) {}

  // A run of at least `words` words: a kept one no more than twice that size, or a new one.
  kj::Array<capnp::word> take(std::size_t words) {
    if (words >= ReusingMessageStream::pooledWords) {
      const std::lock_guard lock(mutex);
      auto best = kept.end();
      for (auto run = kept.begin(); run != kept.end(); ++run) {
        if (run->size() >= words && run->size() / 2 <= words &&
            (best == kept.end() || run->size() < best->size())) {
          best = run;
        }
      }
      if (best != kept.end()) {
        kj::Array<capnp::word> found = kj::mv(*best);
        *best = kj::mv(kept.back());
        kept.pop_back();
        keptBytes_ -= found.size() * sizeof(capnp::word);
        return found;
      }
    }
    return kj::heapArray<capnp::word>(words);
  }

  // Keeps `run` while the store is open and has room for it; frees it otherwise.
  void give(kj::Array<capnp::word> run) noexcept {
    const std::size_t bytes = run.size() * sizeof(capnp::word);
    if (run.size() < ReusingMessageStream::pooledWords) {
      return;
    }
    const std::lock_guard lock(mutex);
    if (!closed && keptBytes_ + bytes <= limitBytes) {
      kept.push_back(kj::mv(run));
      keptBytes_ += bytes;
    }
  }  // a run not kept is freed here, after the lock

  // Frees every kept run; later runs given back are freed at once.
  void close() noexcept {
    std::vector<kj::Array<capnp::word>> freed;
    const std::lock_guard lock(mutex);
    closed = true;
    keptBytes_ = 0;
    freed.swap(kept);
  }

  std::size_t keptBytes() const {
    const std::lock_guard lock(mutex);
    return keptBytes_;
  }

 private:
  mutable std::mutex mutex;
  const std::size_t limitBytes;
  std::size_t keptBytes_ = 0;
  bool closed = false;
  std::vector<kj::Array<capnp::word>> kept;
};

}  // namespace detail

namespace {

// The largest segment count that Cap'n Proto's own readers accept.
constexpr std::uint32_t maxSegments = 511;

using Size = capnp::_::WireValue<std::uint32_t>;

// One received message, read from the run of words it owns; the run goes back to the store with it.
// Made from the segment sizes before its words are all there.
class RunReader final : public capnp::MessageReader {
 public:
  RunReader(const Size* sizes, std::uint32_t segmentCount, std::uint64_t totalWords,
            capnp::ReaderOptions options, std::shared_ptr<detail::RunStore> store)
      : capnp::MessageReader(options),
        run(store->take(totalWords)),
        more(kj::heapArray<kj::ArrayPtr<const capnp::word>>(segmentCount - 1)),
        store(std::move(store)) {
    const capnp::word* next = run.begin();
    for (std::uint32_t i = 0; i < segmentCount; ++i) {
      (i == 0 ? first : more[i - 1]) = kj::arrayPtr(next, sizes[i].get());
      next += sizes[i].get();
    }
  }

  ~RunReader() noexcept(false) override { store->give(kj::mv(run)); }

  kj::ArrayPtr<const capnp::word> getSegment(unsigned id) override {
    return id == 0 ? first : id - 1 < more.size() ? more[id - 1] : nullptr;
  }

  // Where the message's words go, all segments in order.
  kj::ArrayPtr<kj::byte> words() { return run.asBytes(); }

 private:
  kj::Array<capnp::word> run;
  kj::ArrayPtr<const capnp::word> first;
  kj::Array<kj::ArrayPtr<const capnp::word>> more;  // empty for the usual single segment
  std::shared_ptr<detail::RunStore> store;
};

}  // namespace

ReusingMessageStream::ReusingMessageStream(kj::AsyncIoStream& stream, std::size_t keptBytes,
                                           kj::Maybe<SizedTraversal> sizedTraversal)
    : stream(stream),
      writer(stream),
      buffer(kj::heapArray<capnp::word>(bufferWords)),
      store(std::make_shared<detail::RunStore>(keptBytes)),
      sizedTraversal(sizedTraversal) {}

ReusingMessageStream::~ReusingMessageStream() noexcept {
  store->close();
}

kj::Promise<std::size_t> ReusingMessageStream::buffered(std::size_t bytes) {
  if (bufferEnd - bufferBegin >= bytes) {
    co_return bufferEnd - bufferBegin;
  }
  kj::byte* const start = buffer.asBytes().begin();
  if (bufferBegin + bytes > buffer.asBytes().size()) {
    std::memmove(start, start + bufferBegin, bufferEnd - bufferBegin);
    bufferEnd -= bufferBegin;
    bufferBegin = 0;
  }
  bufferEnd += co_await stream.tryRead(start + bufferEnd, bufferBegin + bytes - bufferEnd,
                                       buffer.asBytes().size() - bufferEnd);
  co_return bufferEnd - bufferBegin;
}

std::size_t ReusingMessageStream::tableBytes() const {
  const std::uint32_t segmentCount =
      reinterpret_cast<const Size*>(buffer.asBytes().begin() + bufferBegin)->get() + 1;
  KJ_REQUIRE(segmentCount != 0 && segmentCount <= maxSegments, "Message has too many segments.");
  return ((segmentCount + 2) & ~1u) * sizeof(Size);
}

kj::Own<capnp::MessageReader> ReusingMessageStream::startMessage(capnp::ReaderOptions options,
                                                                 kj::ArrayPtr<kj::byte>& missing) {
  const auto* table = reinterpret_cast<const Size*>(buffer.asBytes().begin() + bufferBegin);
  const std::uint32_t segmentCount = table[0].get() + 1;
  std::uint64_t totalWords = 0;
  for (std::uint32_t i = 1; i <= segmentCount; ++i) {
    totalWords += table[i].get();
  }
  KJ_REQUIRE(totalWords <= options.traversalLimitInWords,
             "Message is too large. To increase the limit on the receiving end, see capnp::ReaderOptions.");
  KJ_IF_MAYBE (sized, sizedTraversal) {
    options.traversalLimitInWords = std::min(options.traversalLimitInWords,
                                             std::max(sized->minimumWords, sized->perWord * totalWords));
  }
  auto reader = kj::heap<RunReader>(table + 1, segmentCount, totalWords, options, store);
  bufferBegin += tableBytes();

  // Whatever of the message the buffer holds is copied; the rest is left to be read into place.
  kj::ArrayPtr<kj::byte> words = reader->words().slice(0, totalWords * sizeof(capnp::word));
  const std::size_t fromBuffer = std::min(words.size(), bufferEnd - bufferBegin);
  std::memcpy(words.begin(), buffer.asBytes().begin() + bufferBegin, fromBuffer);
  bufferBegin += fromBuffer;
  if (bufferBegin == bufferEnd) {
    bufferBegin = bufferEnd = 0;
  }
  missing = words.slice(fromBuffer, words.size());
  return reader;
}

kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> ReusingMessageStream::tryReadMessage(
    kj::ArrayPtr<kj::AutoCloseFd>, capnp::ReaderOptions options, kj::ArrayPtr<capnp::word>) {
  // A message that lies whole among the bytes already read is taken at once, without a wait: the
  // answers to calls made together arrive together.
  const std::size_t unread = bufferEnd - bufferBegin;
  if (unread >= sizeof(capnp::word) && unread >= tableBytes()) {
    const auto* table = reinterpret_cast<const Size*>(buffer.asBytes().begin() + bufferBegin);
    std::uint64_t bodyBytes = 0;
    for (std::uint32_t i = 1; i <= table[0].get() + 1; ++i) {
      bodyBytes += std::uint64_t{table[i].get()} * sizeof(capnp::word);
    }
    if (unread - tableBytes() >= bodyBytes) {
      kj::ArrayPtr<kj::byte> missing;
      auto reader = startMessage(options, missing);
      return kj::Maybe<capnp::MessageReaderAndFds>(capnp::MessageReaderAndFds{kj::mv(reader), nullptr});
    }
  }
  return readMessageSlowly(options);
}

kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> ReusingMessageStream::readMessageSlowly(
    capnp::ReaderOptions options) {
  // The segment table: the segment count less one, the size of each segment in words, padded to
  // whole words.
  const std::size_t available = co_await buffered(sizeof(capnp::word));
  if (available == 0) {
    co_return nullptr;
  }
  KJ_REQUIRE(available >= sizeof(capnp::word), "Premature EOF.");
  const std::size_t table = tableBytes();
  KJ_REQUIRE(co_await buffered(table) >= table, "Premature EOF.");
  kj::ArrayPtr<kj::byte> missing;
  auto reader = startMessage(options, missing);
  if (missing.size() != 0) {
    co_await stream.read(missing.begin(), missing.size());
  }
  co_return capnp::MessageReaderAndFds{kj::mv(reader), nullptr};
}

kj::Promise<void> ReusingMessageStream::writeMessage(
    kj::ArrayPtr<const int> fds, kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) {
  return writer.writeMessage(fds, segments);
}

kj::Promise<void> ReusingMessageStream::writeMessages(
    kj::ArrayPtr<kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>> messages) {
  return writer.writeMessages(messages);
}

kj::Maybe<int> ReusingMessageStream::getSendBufferSize() {
  return writer.getSendBufferSize();
}

kj::Promise<void> ReusingMessageStream::end() {
  return writer.end();
}

std::size_t ReusingMessageStream::keptBytes() const {
  return store->keptBytes();
}

}  // namespace vornak::kj_asio
