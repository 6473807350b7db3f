#include "vornak/utils/kj/reusing_message_stream.h"

#include <capnp/endian.h>
#include <kj/debug.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace vornak::kj_asio {
namespace detail {

// Words taken from malloc, so that a run can grow by realloc: in place where the allocator can, and
// for a large run by moving its pages rather than copying them. Moves leave an empty run behind.
class Run {
 public:
  Run() = default;  // empty
  explicit Run(std::size_t words) { resize(words); }
  Run(Run&& other) noexcept
      : words(std::exchange(other.words, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Run& operator=(Run&& other) noexcept {
    std::swap(words, other.words);
    std::swap(size_, other.size_);
    return *this;
  }
  ~Run() { std::free(words); }

  // Keeps the words that both sizes hold. Throws `std::bad_alloc` and leaves the run as it was
  // when the memory cannot be had.
  void resize(std::size_t newSize) {
    void* moved = std::realloc(words, std::max<std::size_t>(newSize, 1) * sizeof(capnp::word));
    if (moved == nullptr) {
      throw std::bad_alloc();
    }
    words = static_cast<capnp::word*>(moved);
    size_ = newSize;
  }

  capnp::word* begin() const { return words; }
  std::size_t size() const { return size_; }

 private:
  capnp::word* words = nullptr;
  std::size_t size_ = 0;
};

// The kept runs of one stream. Locked: readers give their runs back from whichever thread destroys
// them.
class RunStore {
 public:
  explicit RunStore(std::size_t limitBytes) : limitBytes(limitBytes) {}

  // A run for a message of `words` words: a kept one of `words` to twice that, or a new one of at
  // most `MessageReceiver::firstRunWords`, to be grown as the message arrives.
  Run take(std::size_t words) {
    if (words >= MessageReceiver::pooledWords) {
      const std::lock_guard lock(mutex);
      auto best = kept.end();
      for (auto run = kept.begin(); run != kept.end(); ++run) {
        if (run->size() >= words && run->size() / 2 <= words &&
            (best == kept.end() || run->size() < best->size())) {
          best = run;
        }
      }
      if (best != kept.end()) {
        Run found = std::move(*best);
        *best = std::move(kept.back());
        kept.pop_back();
        keptBytes_ -= found.size() * sizeof(capnp::word);
        return found;
      }
    }
    return Run(std::min(words, MessageReceiver::firstRunWords));
  }

  // Keeps `run` while the store is open and has room for it; frees it otherwise.
  void give(Run run) noexcept {
    const std::size_t bytes = run.size() * sizeof(capnp::word);
    if (run.size() < MessageReceiver::pooledWords) {
      return;
    }
    const std::lock_guard lock(mutex);
    if (!closed && keptBytes_ + bytes <= limitBytes) {
      kept.push_back(std::move(run));
      keptBytes_ += bytes;
    }
  }  // a run not kept is freed here, after the lock

  // Frees every kept run; later runs given back are freed at once.
  void close() noexcept {
    std::vector<Run> freed;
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
  std::vector<Run> kept;
};

// A segment count or size as the segment table holds it.
using Size = capnp::_::WireValue<std::uint32_t>;

// One received message, read from the run of words it owns; the run of a large message goes back to
// the store with it (a smaller run never reaches the store's size, and holds no reference to it). A
// message of up to `inlineWords` words (a call with a few small parameters) lies in the reader
// itself: one allocation per such call instead of two.
// Made from the segment sizes before its words are there, which it takes as they arrive.
class RunReader final : public capnp::MessageReader {
 public:
  static constexpr std::size_t inlineWords = 32;

  RunReader(const Size* sizes, std::uint32_t segmentCount, std::uint64_t totalWords,
            capnp::ReaderOptions options, const std::shared_ptr<RunStore>& store)
      : capnp::MessageReader(options),
        run(totalWords <= inlineWords ? Run() : store->take(totalWords)),
        totalBytes(totalWords * sizeof(capnp::word)),
        more(segmentCount > 1 ? kj::heapArray<kj::ArrayPtr<const capnp::word>>(segmentCount - 1) : nullptr),
        store(totalWords >= MessageReceiver::pooledWords ? store : nullptr) {
    // Sizes only, until the words are all there.
    for (std::uint32_t i = 0; i < segmentCount; ++i) {
      (i == 0 ? first : more[i - 1]) = kj::arrayPtr(static_cast<const capnp::word*>(nullptr), sizes[i].get());
    }
    placeWhenComplete();
  }

  ~RunReader() noexcept(false) override {
    if (store) {
      store->give(std::move(run));
    }
  }

  kj::ArrayPtr<const capnp::word> getSegment(unsigned id) override {
    return id == 0 ? first : id - 1 < more.size() ? more[id - 1] : nullptr;
  }

  // Where the next bytes of the message go: the rest of its run, which is doubled first (up to the
  // message's size) when it is full. Empty once the message is complete.
  kj::ArrayPtr<kj::byte> room() {
    if (isInline()) {
      return kj::arrayPtr(reinterpret_cast<kj::byte*>(inlined) + received, totalBytes - received);
    }
    const std::size_t runBytes = run.size() * sizeof(capnp::word);
    if (received == runBytes && received < totalBytes) {
      run.resize(std::min(totalBytes / sizeof(capnp::word), 2 * run.size()));
    }
    auto* words = reinterpret_cast<kj::byte*>(run.begin());
    return kj::arrayPtr(words + received, std::min(totalBytes, run.size() * sizeof(capnp::word)) - received);
  }

  // `bytes` of `room()` have been written.
  void arrived(std::size_t bytes) {
    received += bytes;
    placeWhenComplete();
  }

  bool complete() const { return received == totalBytes; }

  // The start of the first segment, as far as it has arrived, into `kept`; the bytes that arrived.
  std::size_t arrivedStart(kj::ArrayPtr<kj::byte> kept) const {
    const void* arrived = isInline() ? static_cast<const void*>(inlined) : run.begin();
    std::memcpy(kept.begin(), arrived, std::min(kept.size(), received));
    return received;
  }

  std::uint64_t words() const { return totalBytes / sizeof(capnp::word); }
  std::size_t firstSegmentWords() const { return first.size(); }

  // Frees the run with the reader rather than keeping it for later messages: memory is short.
  void keepNothing() { store = nullptr; }

 private:
  bool isInline() const { return totalBytes <= sizeof(inlined); }

  // The segments lie one after the other in the run, which no longer moves once it holds them all.
  void placeWhenComplete() {
    if (!complete()) {
      return;
    }
    const capnp::word* next = isInline() ? inlined : run.begin();
    first = kj::arrayPtr(next, first.size());
    next += first.size();
    for (auto& segment : more) {
      segment = kj::arrayPtr(next, segment.size());
      next += segment.size();
    }
  }

  Run run;
  std::size_t received = 0;
  const std::size_t totalBytes;
  kj::ArrayPtr<const capnp::word> first;
  kj::Array<kj::ArrayPtr<const capnp::word>> more;  // empty for the usual single segment
  std::shared_ptr<RunStore> store;                   // for a large message only
  capnp::word inlined[inlineWords];
};

}  // namespace detail

UnallocatedMessage::UnallocatedMessage(std::uint64_t words, kj::ArrayPtr<const capnp::word> start,
                                       capnp::ReaderOptions options)
    : capnp::MessageReader(options), totalWords(words), keptSize(std::min(start.size(), keptWords)) {
  std::memcpy(kept, start.begin(), keptSize * sizeof(capnp::word));
}

kj::ArrayPtr<const capnp::word> UnallocatedMessage::getSegment(unsigned id) {
  return id == 0 ? kj::arrayPtr(reinterpret_cast<const capnp::word*>(kept), keptSize) : nullptr;
}

namespace {

// The largest segment count that Cap'n Proto's own readers accept.
constexpr std::uint32_t maxSegments = 511;

using detail::Size;

// A message that lies whole in the buffer is taken into its first run, without growing it.
static_assert(MessageReceiver::firstRunWords >= MessageReceiver::bufferWords);

}  // namespace

std::shared_ptr<detail::RunStore> MessageReceiver::sharedStore(std::size_t keptBytes) {
  return std::make_shared<detail::RunStore>(keptBytes);
}

MessageReceiver::MessageReceiver(kj::AsyncInputStream& stream, std::size_t keptBytes,
                                 kj::Maybe<SizedTraversal> sizedTraversal)
    : MessageReceiver(stream, sharedStore(keptBytes), sizedTraversal) {
  ownStore = true;
}

MessageReceiver::MessageReceiver(kj::AsyncInputStream& stream, std::shared_ptr<detail::RunStore> store,
                                 kj::Maybe<SizedTraversal> sizedTraversal)
    : stream(stream),
      buffer(kj::heapArray<capnp::word>(bufferWords)),
      store(std::move(store)),
      ownStore(false),
      sizedTraversal(sizedTraversal) {}

MessageReceiver::~MessageReceiver() noexcept {
  if (ownStore) {
    store->close();
  }
}

std::size_t MessageReceiver::tableBytes() const {
  const std::uint32_t segmentCount =
      reinterpret_cast<const Size*>(buffer.asBytes().begin() + bufferBegin)->get() + 1;
  KJ_REQUIRE(segmentCount != 0 && segmentCount <= maxSegments, "Message has too many segments.");
  return ((segmentCount + 2) & ~1u) * sizeof(Size);
}

kj::Own<detail::RunReader> MessageReceiver::startMessage(capnp::ReaderOptions options) {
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
  auto reader = kj::heap<detail::RunReader>(table + 1, segmentCount, totalWords, options, store);
  bufferBegin += tableBytes();

  // Whatever of the message the buffer holds is copied (the first run holds more than the buffer
  // does); the rest is left to be read into place.
  kj::ArrayPtr<kj::byte> room = reader->room();
  const std::size_t fromBuffer = std::min(room.size(), bufferEnd - bufferBegin);
  std::memcpy(room.begin(), buffer.asBytes().begin() + bufferBegin, fromBuffer);
  reader->arrived(fromBuffer);
  bufferBegin += fromBuffer;
  if (bufferBegin == bufferEnd) {
    bufferBegin = bufferEnd = 0;
  }
  return reader;
}

MessageReceiver::Passing MessageReceiver::startPassing() {
  const auto* table = reinterpret_cast<const Size*>(buffer.asBytes().begin() + bufferBegin);
  Passing passing{0, std::min<std::size_t>(table[1].get(), UnallocatedMessage::keptWords), 0, {}};
  for (std::uint32_t i = 1; i <= table[0].get() + 1; ++i) {
    passing.totalWords += table[i].get();
  }
  bufferBegin += tableBytes();
  return passing;
}

kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> MessageReceiver::readPast(Passing passing,
                                                                             capnp::ReaderOptions options) {
  const std::uint64_t totalBytes = passing.totalWords * sizeof(capnp::word);
  kj::ArrayPtr<kj::byte> kept = kj::arrayPtr(passing.kept, passing.keptWords).asBytes();
  for (;;) {
    const std::size_t taken = std::min<std::uint64_t>(bufferEnd - bufferBegin, totalBytes - passing.consumed);
    if (passing.consumed < kept.size()) {
      std::memcpy(kept.begin() + passing.consumed, buffer.asBytes().begin() + bufferBegin,
                  std::min<std::uint64_t>(taken, kept.size() - passing.consumed));
    }
    passing.consumed += taken;
    bufferBegin += taken;
    if (bufferBegin == bufferEnd) {
      bufferBegin = bufferEnd = 0;
    }
    if (passing.consumed == totalBytes) {
      break;
    }
    // The chunk is empty here: it takes the next bytes, those of later messages too.
    const std::size_t wanted =
        std::min<std::uint64_t>(totalBytes - passing.consumed, buffer.asBytes().size());
    bufferEnd = co_await stream.read(buffer.asBytes().begin(), wanted, buffer.asBytes().size());
  }
  kj::Own<capnp::MessageReader> message = kj::heap<UnallocatedMessage>(
      passing.totalWords, kj::arrayPtr(reinterpret_cast<const capnp::word*>(passing.kept), passing.keptWords),
      options);
  co_return capnp::MessageReaderAndFds{kj::mv(message), nullptr};
}

kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> MessageReceiver::tryReadMessage(
    capnp::ReaderOptions options, WithoutMemory withoutMemory) {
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
      kj::Own<capnp::MessageReader> reader;
      try {
        reader = startMessage(options);
      } catch (const std::bad_alloc&) {
        if (withoutMemory == WithoutMemory::fail) {
          throw;
        }
        return readPast(startPassing(), options);
      }
      return kj::Maybe<capnp::MessageReaderAndFds>(capnp::MessageReaderAndFds{kj::mv(reader), nullptr});
    }
    return readRest(options, withoutMemory);
  }
  // The segment table (its first word, which gives its size, then the rest) is read into the buffer,
  // with whatever more the stream has ready. Not a coroutine: this is every served call's read.
  const std::size_t wanted = unread < sizeof(capnp::word) ? sizeof(capnp::word) : tableBytes();
  kj::byte* const start = buffer.asBytes().begin();
  if (bufferBegin + wanted > buffer.asBytes().size()) {
    std::memmove(start, start + bufferBegin, unread);
    bufferEnd = unread;
    bufferBegin = 0;
  }
  return stream.tryRead(start + bufferEnd, bufferBegin + wanted - bufferEnd, buffer.asBytes().size() - bufferEnd)
      .then([this, options, wanted, withoutMemory](
                std::size_t bytes) -> kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> {
        bufferEnd += bytes;
        const std::size_t unread = bufferEnd - bufferBegin;
        if (unread == 0) {
          return kj::Maybe<capnp::MessageReaderAndFds>(nullptr);  // the stream ended before a message
        }
        KJ_REQUIRE(unread >= wanted, "Premature EOF.");
        return tryReadMessage(options, withoutMemory);
      });
}

kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> MessageReceiver::readRest(capnp::ReaderOptions options,
                                                                             WithoutMemory withoutMemory) {
  kj::Own<detail::RunReader> reader;
  kj::Maybe<Passing> passing;
  try {
    reader = startMessage(options);
    // The run grows only once what it holds has arrived.
    while (!reader->complete()) {
      kj::ArrayPtr<kj::byte> room = reader->room();
      co_await stream.read(room.begin(), room.size());
      reader->arrived(room.size());
    }
  } catch (const std::bad_alloc&) {
    if (withoutMemory == WithoutMemory::fail) {
      throw;
    }
    if (reader.get() == nullptr) {
      passing = startPassing();  // the table is still unread
    } else {
      Passing started{reader->words(), std::min(reader->firstSegmentWords(), UnallocatedMessage::keptWords),
                      0, {}};
      started.consumed = reader->arrivedStart(kj::arrayPtr(started.kept, started.keptWords).asBytes());
      reader->keepNothing();
      reader = nullptr;  // its run goes before the rest is read
      passing = started;
    }
  }
  KJ_IF_MAYBE (past, passing) {
    co_return co_await readPast(*past, options);
  }
  kj::Own<capnp::MessageReader> message = kj::mv(reader);
  co_return capnp::MessageReaderAndFds{kj::mv(message), nullptr};
}

std::size_t MessageReceiver::keptBytes() const {
  return store->keptBytes();
}

ReusingMessageStream::ReusingMessageStream(kj::AsyncIoStream& stream, std::size_t keptBytes,
                                           kj::Maybe<SizedTraversal> sizedTraversal)
    : received(stream, keptBytes, sizedTraversal), writer(stream) {}

ReusingMessageStream::ReusingMessageStream(kj::AsyncIoStream& stream, std::shared_ptr<detail::RunStore> store,
                                           kj::Maybe<SizedTraversal> sizedTraversal)
    : received(stream, std::move(store), sizedTraversal), writer(stream) {}

kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> ReusingMessageStream::tryReadMessage(
    kj::ArrayPtr<kj::AutoCloseFd>, capnp::ReaderOptions options, kj::ArrayPtr<capnp::word>) {
  return received.tryReadMessage(options, MessageReceiver::WithoutMemory::readPast);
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
  return received.keptBytes();
}

}  // namespace vornak::kj_asio
