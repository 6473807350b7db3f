/*
 * Runs messages and raw frames through a ReusingMessageStream over in-process pipes and checks
 * what comes out, where it lies in memory and how much memory is held meanwhile. Most message
 * tests build from a Shape: fill writes a byte pattern, the pipe carries it and expectContent
 * recomputes the same pattern. Reuse is seen from outside, by comparing segment addresses and
 * keptBytes while readers are held or released, so the order in which readers die is part of each
 * such test. Process-wide figures from the allocator, /proc and an address-space limit cover
 * freeing, slow arrival and failed allocation.
 */
#include "vornak/utils/kj/reusing_message_stream.h"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <capnp/serialize-async.h>
#include <kj/async-io.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "vornak/utils/kj/async.h"
#include "vornak/utils/kj/destructor_catcher.h"

namespace vornak::kj_asio {
namespace {

using Words = std::vector<std::uint32_t>;

// A message whose root is a list of `items` Data blobs of `itemBytes` bytes each (byte i of blob n
// holds n + i), built in segments of `segmentWords` words (fixed) or growing from it.
struct Shape {
  const char* name;
  unsigned segmentWords;
  capnp::AllocationStrategy strategy;
  unsigned items;
  unsigned itemBytes;
};

// The layout follows from the shape alone, so two builders given the same shape have equal
// segments. With 4096-word fixed segments a 30000-byte blob takes 3750 words, so two never share a
// segment and 40 blobs spread over 40 of them.
void fill(capnp::MessageBuilder& message, const Shape& shape) {
  auto list = message.getRoot<capnp::AnyPointer>().initAs<capnp::List<capnp::Data>>(shape.items);
  for (unsigned n = 0; n < shape.items; ++n) {
    auto blob = list.init(n, shape.itemBytes);
    for (unsigned i = 0; i < shape.itemBytes; ++i) {
      blob[i] = static_cast<kj::byte>(n + i);
    }
  }
}

// A fatal assertion here returns from this helper only; the calling test records the failure and
// goes on.
void expectContent(capnp::MessageReader& message, const Shape& shape) {
  const auto list = message.getRoot<capnp::AnyPointer>().getAs<capnp::List<capnp::Data>>();
  ASSERT_EQ(list.size(), shape.items);
  for (unsigned n = 0; n < shape.items; ++n) {
    const auto blob = list[n];
    ASSERT_EQ(blob.size(), shape.itemBytes);
    for (unsigned i = 0; i < shape.itemBytes; ++i) {
      ASSERT_EQ(blob[i], static_cast<kj::byte>(n + i)) << "blob " << n << " byte " << i;
    }
  }
}

class ReusingMessageStreamTest : public ::testing::Test {
 protected:
  // Writes one message of `shape` into the pipe and reads it through `stream`.
  kj::Own<capnp::MessageReader> roundTrip(ReusingMessageStream& stream, const Shape& shape) {
    // Declared before the write promise, because the write refers to the builder's segments until
    // it completes.
    capnp::MallocMessageBuilder message(shape.segmentWords, shape.strategy);
    fill(message, shape);
    // The pipe has no buffer, so the write finishes only as the other end reads. It is started
    // first and waited for last; waiting for it before reading would block for good.
    auto written = capnp::writeMessage(*pipe->ends[0], message);
    auto read = stream.tryReadMessage().wait(waitScope);
    written.wait(waitScope);
    KJ_IF_MAYBE (reader, read) {
      return kj::mv(*reader);
    }
    // An empty result means a clean end of stream. It throws here, so callers can use the returned
    // reader without checking it.
    KJ_FAIL_ASSERT("the stream ended before the message");
  }

  // Writes `words` raw into a pipe of its own, ends the writing side and reads one message.
  kj::Maybe<kj::Own<capnp::MessageReader>> readRaw(
      const Words& words, capnp::ReaderOptions options = {},
      kj::Maybe<ReusingMessageStream::SizedTraversal> sized = nullptr) {
    // The pipe and the stream are gone when this returns, so a caller that looks at the message
    // relies on the reader outliving both. The stream is declared after the pipe and therefore
    // destroyed before the end it refers to.
    auto raw = kj::newTwoWayPipe();
    ReusingMessageStream stream(*raw.ends[1], ReusingMessageStream::defaultKeptBytes, sized);
    // Eager evaluation makes the shutdown run as soon as the write is done, without anyone waiting
    // on this promise. A truncated frame needs that end of stream: otherwise the read below would
    // wait forever for the missing bytes.
    auto written = raw.ends[0]
                       ->write(words.data(), words.size() * sizeof(words[0]))
                       .then([&raw]() { raw.ends[0]->shutdownWrite(); })
                       .eagerlyEvaluate(nullptr);
    // A damaged frame throws from this wait. The write promise is then dropped before the stream
    // and the pipe, while the words still belong to the caller.
    auto read = stream.tryReadMessage(options).wait(waitScope);
    written.wait(waitScope);
    return read;
  }

  // The executor comes first because the wait scope and the pipe depend on its event loop; members
  // are destroyed in reverse, so the pipe goes while the loop still exists.
  ThreadLocalExecutor<AsyncBehavior::primary> executor;
  kj::WaitScope& waitScope = executor.waitScope();
  utils::DestructorCatcher<kj::TwoWayPipe> pipe{kj::newTwoWayPipe()};
};

// As a blob size this is in bytes: 131072 words, which fit a first segment of 200 * 1024 words but
// not one of 1024, where the blob gets a segment of its own.
constexpr unsigned large = 1024 * 1024;  // well beyond `pooledWords`

class ReusingMessageStreamShapes : public ReusingMessageStreamTest,
                                   public ::testing::WithParamInterface<Shape> {};

TEST_P(ReusingMessageStreamShapes, EveryMessageArrivesExactlyWithItsSegments) {
  const Shape shape = GetParam();
  ReusingMessageStream stream(*pipe->ends[1]);
  // Twice: the second message of a large shape is read into the run the first one left behind.
  for (int round = 0; round < 2; ++round) {
    // A second builder of the same shape stands in for the one inside roundTrip, which is gone by
    // the time the segment sizes are compared.
    capnp::MallocMessageBuilder expected(shape.segmentWords, shape.strategy);
    fill(expected, shape);
    // Scoped to the loop body, so the first round's reader is released before the second round
    // reads. Moving it out of the loop would keep its memory in use during that read.
    auto message = roundTrip(stream, shape);
    ASSERT_NE(message, nullptr);
    expectContent(*message, shape);
    const auto segments = expected.getSegmentsForOutput();
    for (unsigned id = 0; id < segments.size(); ++id) {
      EXPECT_EQ(message->getSegment(id).size(), segments[id].size()) << "segment " << id;
    }
    // An id one past the last segment must give an empty segment, which shows that no extra
    // segment was made up.
    EXPECT_EQ(message->getSegment(segments.size()).size(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ReusingMessageStreamShapes,
    ::testing::Values(
        Shape{"SmallInOneSegment", 1024, capnp::AllocationStrategy::GROW_HEURISTICALLY, 1, 16},
        Shape{"LargeInOneSegment", 200 * 1024, capnp::AllocationStrategy::GROW_HEURISTICALLY, 1, large},
        Shape{"LargeInTwoSegments", 1024, capnp::AllocationStrategy::GROW_HEURISTICALLY, 1, large},
        Shape{"LargeInManySegments", 4096, capnp::AllocationStrategy::FIXED_SIZE, 40, 30000}),
    [](const ::testing::TestParamInfo<Shape>& info) { return info.param.name; });

TEST_F(ReusingMessageStreamTest, MessagesSentTogetherArriveExactlyAcrossTheChunksTheyAreReadIn) {
  // Hundreds of small messages of uneven sizes, some of several segments, with large ones among
  // them: their frames straddle the chunk boundaries everywhere.
  std::vector<Shape> shapes;
  // The order of the conditions matters: 50 is also a multiple of 5 but must be large, as are 147,
  // 244 and 341. The segmented shape has 2 to 8 blobs of 8 words in 16-word segments; even two
  // need 3 words of pointers and 16 of data, so they spill over. The small shape includes empty
  // lists (i = 13) and empty blobs (i = 37).
  for (unsigned i = 0; i < 400; ++i) {
    shapes.push_back(
        i % 97 == 50 ? Shape{"large", 1024, capnp::AllocationStrategy::GROW_HEURISTICALLY, 2, large}
        : i % 5 == 0 ? Shape{"segments", 16, capnp::AllocationStrategy::FIXED_SIZE, i % 7 + 2, 60}
                     : Shape{"small", 64, capnp::AllocationStrategy::GROW_HEURISTICALLY, i % 13, i % 37});
  }
  // Each builder is on the heap, so the raw pointers collected beside it stay valid while this
  // vector grows. The builders must also live until the write has been waited for.
  std::vector<kj::Own<capnp::MallocMessageBuilder>> messages;
  std::vector<capnp::MessageBuilder*> builders;
  for (const Shape& shape : shapes) {
    messages.push_back(kj::heap<capnp::MallocMessageBuilder>(shape.segmentWords, shape.strategy));
    fill(*messages.back(), shape);
    builders.push_back(messages.back().get());
  }
  capnp::AsyncIoMessageStream peer(*pipe->ends[0]);
  // The cast reaches the base class overload that takes builders. The write is only started here
  // and advances as the loop below reads.
  auto written =
      static_cast<capnp::MessageStream&>(peer).writeMessages(kj::arrayPtr(builders.data(), builders.size()));
  ReusingMessageStream stream(*pipe->ends[1]);
  for (const Shape& shape : shapes) {
    auto read = stream.tryReadMessage().wait(waitScope);
    KJ_IF_MAYBE (message, read) {
      expectContent(**message, shape);
    } else {
      FAIL() << "the stream ended early";
    }
  }
  written.wait(waitScope);
}

TEST_F(ReusingMessageStreamTest, ALargeMessageReusesTheMemoryOfAReleasedOneButNeverOfALiveOne) {
  ReusingMessageStream stream(*pipe->ends[1]);
  const Shape shape{"large", 1024, capnp::AllocationStrategy::GROW_HEURISTICALLY, 1, large};
  // Both readers are held at once, so the second message cannot use the first one's memory and the
  // store has nothing to show for either.
  auto first = roundTrip(stream, shape);
  auto second = roundTrip(stream, shape);
  const capnp::word* firstWords = first->getSegment(0).begin();
  const capnp::word* secondWords = second->getSegment(0).begin();
  EXPECT_NE(firstWords, secondWords);
  EXPECT_EQ(stream.keptBytes(), 0u);

  // Releasing the reader is what hands its run to the store; the next read of the same size takes
  // it out again, so the kept count goes from at least 1 MiB back to 0.
  first = nullptr;
  const std::size_t kept = stream.keptBytes();
  EXPECT_GE(kept, std::size_t{large});
  auto third = roundTrip(stream, shape);
  EXPECT_EQ(third->getSegment(0).begin(), firstWords);
  EXPECT_EQ(stream.keptBytes(), 0u);
  // The second message is checked after the third was read, so a read that wrote over live memory
  // would show up here.
  expectContent(*second, shape);
  expectContent(*third, shape);
}

TEST_F(ReusingMessageStreamTest, StreamsThatShareAStoreReuseEachOthersReleasedMemoryAndOutliveEachOther) {
  const Shape shape{"large", 1024, capnp::AllocationStrategy::GROW_HEURISTICALLY, 1, large};
  auto shared = MessageReceiver::sharedStore(ReusingMessageStream::defaultKeptBytes);
  auto otherPipe = kj::newTwoWayPipe();
  // Declared outside the block below, so this stream outlives the other one that uses the same
  // store.
  ReusingMessageStream second(*otherPipe.ends[1], shared);
  const capnp::word* released = nullptr;
  {
    ReusingMessageStream first(*pipe->ends[1], shared);
    // The temporary reader dies at the end of this statement, which gives its run to the shared
    // store. The address is kept for comparison only and must not be read through.
    released = roundTrip(first, shape)->getSegment(0).begin();
    EXPECT_GE(second.keptBytes(), std::size_t{large});
  }
  // The first stream has gone; what it left stays for the second.
  EXPECT_GE(second.keptBytes(), std::size_t{large});
  // The write is spelled out because roundTrip writes to the fixture's pipe, not to this second
  // one.
  capnp::MallocMessageBuilder message(shape.segmentWords, shape.strategy);
  fill(message, shape);
  auto written = capnp::writeMessage(*otherPipe.ends[0], message);
  auto read = second.tryReadMessage().wait(waitScope);
  written.wait(waitScope);
  KJ_IF_MAYBE (reader, read) {
    EXPECT_EQ((*reader)->getSegment(0).begin(), released);
    expectContent(**reader, shape);
  } else {
    FAIL() << "the stream ended before the message";
  }
  EXPECT_EQ(second.keptBytes(), 0u);
}

TEST_F(ReusingMessageStreamTest, AMuchSmallerMessageTakesNoKeptRunAndSmallMessagesAreNeverKept) {
  ReusingMessageStream stream(*pipe->ends[1]);
  // The returned reader is dropped at once, so its run of at least 4 MiB is in the store before
  // the next read.
  roundTrip(stream, Shape{"large", 1024, capnp::AllocationStrategy::GROW_HEURISTICALLY, 1, 4 * large});
  const std::size_t kept = stream.keptBytes();
  ASSERT_GE(kept, std::size_t{4 * large});

  const Shape quarter{"quarter", 1024, capnp::AllocationStrategy::GROW_HEURISTICALLY, 1, large};
  auto message = roundTrip(stream, quarter);
  expectContent(*message, quarter);
  // The count is unchanged while the 1 MiB message is alive, so it took memory of its own rather
  // than tie up a run four times its size. Once released, its run is added to the one already
  // kept.
  EXPECT_EQ(stream.keptBytes(), kept);
  message = nullptr;
  const std::size_t afterQuarter = stream.keptBytes();
  EXPECT_GT(afterQuarter, kept);
  const Shape small{"small", 1024, capnp::AllocationStrategy::GROW_HEURISTICALLY, 1, 100};
  expectContent(*roundTrip(stream, small), small);
  // The small reader has already been released here, so an equal count shows both that it took no
  // kept run and that it left none.
  EXPECT_EQ(stream.keptBytes(), afterQuarter);
}

TEST_F(ReusingMessageStreamTest, TheStoreKeepsNoMoreThanItsBound) {
  const Shape shape{"large", 1024, capnp::AllocationStrategy::GROW_HEURISTICALLY, 1, large};
  // Each message is 1 MiB of data plus its pointers, so two runs together already exceed this
  // bound of 2 MiB.
  ReusingMessageStream stream(*pipe->ends[1], 2 * large);
  // All three must be alive together to occupy three separate runs. Released one by one between
  // reads, they would pass a single run along and the bound would not be tested.
  auto first = roundTrip(stream, shape);
  auto second = roundTrip(stream, shape);
  auto third = roundTrip(stream, shape);
  first = nullptr;
  second = nullptr;
  third = nullptr;
  EXPECT_GT(stream.keptBytes(), 0u);
  EXPECT_LE(stream.keptBytes(), std::size_t{2 * large});
}

// The bytes that the process's allocator has handed out and not had back.
std::size_t bytesInUse() {
  // Large blocks are mapped on their own and counted in hblkhd, not in uordblks, so the sum is
  // needed to see message runs come and go.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST_F(ReusingMessageStreamTest, TheStreamFreesWhatItKeptAndRunsOfLaterReleasedReadersWhenItGoes) {
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the sanitizer's allocator keeps no glibc statistics";
#endif
  const Shape shape{"large", 1024, capnp::AllocationStrategy::GROW_HEURISTICALLY, 1, 4 * large};
  // A lower bound for the memory of one message: the data alone, without pointers and segment
  // table.
  constexpr std::size_t run = 4 * large;
  kj::Own<capnp::MessageReader> survivor;
  std::size_t whileKept = 0;
  {
    ReusingMessageStream stream(*pipe->ends[1]);
    auto released = roundTrip(stream, shape);
    // Read while the first reader is still held, so it gets a second run; only then is the first
    // one released into the store.
    survivor = roundTrip(stream, shape);
    released = nullptr;
    ASSERT_GE(stream.keptBytes(), run);
    whileKept = bytesInUse();
  }
  // The kept run is gone but the survivor's is not, so one run's worth must have been returned.
  // The comparison adds instead of subtracting because the values are unsigned and a difference
  // could wrap.
  EXPECT_LE(bytesInUse() + run, whileKept);
  expectContent(*survivor, shape);
  survivor = nullptr;  // given back after the stream went: freed, not kept
  EXPECT_LE(bytesInUse() + 2 * run, whileKept);
}

// The address space that the process has mapped.
std::size_t mappedBytes() {
  // The first field of statm is the total size of the process in pages, hence the multiplication
  // by the page size.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(ReusingMessageStreamTest, AMessageBeingReceivedHoldsMemoryForWhatHasArrivedNotForWhatItAnnounces) {
  // The largest single segment that the default options take, its words numbered.
  constexpr std::uint64_t words = 8 * 1024 * 1024 - 1;
  std::vector<std::uint64_t> frame(1 + words);
  // On a little-endian machine the low half, 0, is the segment count minus one and the high half
  // is the size of the first segment. The table therefore fills exactly one word and the content
  // starts at index 1.
  frame[0] = words << 32;  // one segment of `words` words
  for (std::uint64_t i = 1; i <= words; ++i) {
    // Multiplying by an odd number modulo 2^64 gives each index a different value, so a word that
    // is lost, repeated or moved fails the comparison.
    frame[i] = i * 0x9E3779B97F4A7C15u;
  }
  const auto* bytes = reinterpret_cast<const kj::byte*>(frame.data());
  const std::size_t frameBytes = frame.size() * sizeof(frame[0]);
  // What the process may map beyond a small multiple of what arrived: the first run of the
  // message and the allocator's own steps.
  constexpr std::size_t slack = 1024 * 1024;
  struct Case {
    const char* what;
    std::vector<std::size_t> pieces;  // the bytes of each write; the rest goes in doubling pieces
  };
  const std::vector<Case> cases{
      {"all at once", {frameBytes}},
      {"the table, then a byte at a time, then more and more", {8, 1, 1, 1, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto raw = kj::newTwoWayPipe();
    ReusingMessageStream stream(*raw.ends[1]);
    auto read = stream.tryReadMessage().eagerlyEvaluate(nullptr);
    // Taken after the frame is built and the read has started, so that neither counts towards what
    // arriving bytes are allowed to map.
    const std::size_t before = mappedBytes();
    std::size_t sent = 0;
    for (std::size_t i = 0; sent < frameBytes; ++i) {
      // Once the listed pieces run out, each write is as long as everything sent so far: 8, 1, 1,
      // 1 and 1000 make 1011, then follow 1011, 2022 and so on, cut to what remains. A case needs
      // at least one nonzero piece first, or the sent count would stay 0 and the loop would not
      // end.
      const std::size_t piece = std::min(i < c.pieces.size() ? c.pieces[i] : sent, frameBytes - sent);
      raw.ends[0]->write(bytes + sent, piece).wait(waitScope);
      waitScope.poll();  // the reader takes what was written
      sent += piece;
      // After the first 8 bytes the frame has announced 64 MiB, yet only 1 MiB and 32 bytes more
      // may be mapped. The factor of 4 leaves room for a buffer that grows in steps and briefly
      // exists twice.
      ASSERT_LE(mappedBytes(), before + slack + 4 * sent) << sent << " bytes sent";
    }
    KJ_IF_MAYBE (message, read.wait(waitScope)) {
      const auto segment = (*message)->getSegment(0);
      ASSERT_EQ(segment.size(), words);
      EXPECT_EQ(std::memcmp(segment.begin(), frame.data() + 1, words * sizeof(frame[0])), 0);
      EXPECT_EQ((*message)->getSegment(1).size(), 0u);
    } else {
      FAIL() << "the stream ended before the message";
    }
  }
}

// Run in a child of its own, where the address-space limit stays: a message announced larger than
// the memory left arrives whole, then one more follows it in the same write.
void readPastWhatCannotBeAllocated() {
  // The parent judges this child by its exit code, so a failed check prints its reason and leaves
  // with 1 directly, without running destructors under the memory limit.
  const auto check = [](bool holds, const char* what) {
    if (!holds) {
      std::fprintf(stderr, "%s\n", what);
      std::_Exit(1);
    }
  };
  ThreadLocalExecutor<AsyncBehavior::primary> executor;
  kj::WaitScope& waitScope = executor.waitScope();
  auto raw = kj::newTwoWayPipe();
  ReusingMessageStream stream(*raw.ends[1]);
  constexpr std::uint64_t words = 8 * 1024 * 1024 - 1;  // 64 MiB, the largest the default options take
  constexpr std::size_t pieceWords = 128 * 1024;
  std::vector<std::uint64_t> first(1 + pieceWords);  // the segment table, then the first words, numbered
  first[0] = words << 32;
  for (std::size_t i = 1; i < first.size(); ++i) {
    first[i] = i * 0x9E3779B97F4A7C15u;
  }
  // One block of zeros serves all later pieces, so the child needs little memory to send 64 MiB.
  // It and the following message are built before the limit is set.
  const std::vector<std::uint64_t> zeros(pieceWords);
  capnp::MallocMessageBuilder after;
  after.getRoot<capnp::AnyPointer>().setAs<capnp::Text>("after");
  const auto afterWords = capnp::messageToFlatArray(after);

  // The first write carries 131072 words and 62 whole pieces follow. Of 8388607 words that leaves
  // 131071, which go out together with the next message.
  const std::uint64_t lastWords = (words - pieceWords) % pieceWords;
  const kj::ArrayPtr<const kj::byte> last[] = {kj::arrayPtr(zeros.data(), lastWords).asBytes(),
                                               afterWords.asBytes()};

  // Leaves 16 MiB of address space beyond what is mapped now: enough for ordinary work, but not
  // for a message of 64 MiB.
  const rlimit limit{mappedBytes() + (16 << 20), RLIM_INFINITY};
  setrlimit(RLIMIT_AS, &limit);
  // Written as it is read; a read that fails leaves the rest unwritten.
  kj::Promise<void> written = raw.ends[0]->write(first.data(), first.size() * sizeof(first[0]));
  for (std::uint64_t piece = 0; piece < (words - pieceWords) / pieceWords; ++piece) {
    // Each write starts only when the one before has completed. The lambdas hold references to
    // locals, which stay valid because the chain is waited for before the function ends.
    written = written.then(
        [&raw, &zeros]() { return raw.ends[0]->write(zeros.data(), zeros.size() * sizeof(zeros[0])); });
  }
  // Eager evaluation keeps the chain moving while the code below waits on the reads instead of on
  // this promise.
  written = written.then([&raw, &last]() { return raw.ends[0]->write(last); }).eagerlyEvaluate(nullptr);
  auto passed = stream.tryReadMessage().wait(waitScope);
  // The type of the reader tells a message that was read past from one received in full. The test
  // for an empty result comes first, so an early end of stream is reported by the check below.
  auto* message =
      passed == nullptr ? nullptr : dynamic_cast<UnallocatedMessage*>(KJ_ASSERT_NONNULL(passed).get());
  check(message != nullptr, "the message was not read past");
  check(message->words() == words, "the message's size is not the one it announced");
  const auto kept = message->getSegment(0);
  // The size is compared first, so memcmp runs only on the expected length. That length must not
  // exceed the numbered words of the first piece, as zeros follow them.
  check(kept.size() == UnallocatedMessage::keptWords &&
            std::memcmp(kept.begin(), first.data() + 1, kept.size() * sizeof(capnp::word)) == 0,
        "the start of the first segment is not kept");
  check(message->getSegment(1).size() == 0, "a segment beyond the first is kept");
  // Succeeds only if exactly the announced number of words was skipped; one word too many or too
  // few would make the next segment table unreadable.
  auto next = stream.tryReadMessage().wait(waitScope);
  written.wait(waitScope);
  check(next != nullptr &&
            KJ_ASSERT_NONNULL(next)->getRoot<capnp::AnyPointer>().getAs<capnp::Text>() == "after",
        "the next message does not follow");
  std::_Exit(0);
}

TEST_F(ReusingMessageStreamTest, AMessageWhoseMemoryCannotBeHadIsReadPastKeepingItsStartAndTheNextFollows) {
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the sanitizer's allocator ends the process on an allocation that fails";
#endif
  // The death test runs the function in a child process, so the lowered limit ends with that child
  // and does not reach the other tests. The empty pattern accepts whatever is printed.
  EXPECT_EXIT(readPastWhatCannotBeAllocated(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ReusingMessageStreamTest, WritesReachThePeerAsCapnProtoFramesThem) {
  ReusingMessageStream stream(*pipe->ends[1]);
  capnp::AsyncIoMessageStream peer(*pipe->ends[0]);
  const Shape shape{"many", 4096, capnp::AllocationStrategy::FIXED_SIZE, 40, 30000};
  capnp::MallocMessageBuilder message(shape.segmentWords, shape.strategy);
  fill(message, shape);
  // The null first argument is the list of file descriptors to send along: none. Here the stream
  // under test writes and Cap'n Proto's own stream reads.
  auto written = stream.writeMessage(nullptr, message);
  auto read = peer.readMessage().wait(waitScope);
  written.wait(waitScope);
  expectContent(*read, shape);
}

TEST_F(ReusingMessageStreamTest, AStreamEndedBeforeAMessageReadsNothing) {
  // An end of stream before the first byte is no error and gives an empty result, unlike an end
  // after 4 bytes, which must throw.
  EXPECT_EQ(readRaw({}), nullptr);
}

TEST_F(ReusingMessageStreamTest, DamagedFramesFailAsCapnProtoFailsThem) {
  capnp::ReaderOptions tenWords;
  tenWords.traversalLimitInWords = 10;
  struct Case {
    const char* what;
    Words words;
    capnp::ReaderOptions options;
    const char* message;
  };
  // The first number is the segment count minus one, then come the sizes in 8-byte words, padded
  // to a whole word. So {1, 2} lacks the second half of a 16-byte table, and {0, 4, 0, 0} brings 8
  // of 32 bytes. 0xffffffff plus one wraps to 0 in 32 bits, so it must not pass as an empty
  // message. {1, 8, 8, 0} totals 16 words against a limit of 10, though each segment alone would
  // fit.
  const std::vector<Case> cases{
      {"ends inside the first word", {0}, {}, "Premature EOF"},
      {"ends inside the segment table", {1, 2}, {}, "Premature EOF"},
      {"ends inside the segments", {0, 4, 0, 0}, {}, "disconnected prematurely"},
      {"counts 2^32 segments", {0xffffffffu, 0}, {}, "too many segments"},
      {"counts 512 segments", {511, 0}, {}, "too many segments"},
      {"is beyond the traversal limit", {1, 8, 8, 0}, tenWords, "too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      readRaw(c.words, c.options);
      ADD_FAILURE() << "no exception";
    } catch (const kj::Exception& exception) {
      // Only a fragment of the description is looked for, since the full text may carry more
      // around it.
      EXPECT_NE(std::string(exception.getDescription().cStr()).find(c.message), std::string::npos)
          << exception.getDescription().cStr();
    }
  }
}

TEST_F(ReusingMessageStreamTest, ASizedTraversalGrowsWithTheMessageWithinWhatTheOptionsAllow) {
  capnp::ReaderOptions unlimited;
  unlimited.traversalLimitInWords = UINT64_MAX;
  capnp::ReaderOptions thousand;
  thousand.traversalLimitInWords = 1000;
  const ReusingMessageStream::SizedTraversal sized{100, 8};
  struct Case {
    const char* what;
    std::uint32_t words;
    capnp::ReaderOptions options;
    kj::Maybe<ReusingMessageStream::SizedTraversal> sized;
    std::uint64_t limit;
  };
  // With a minimum of 100 and a factor of 8, 10 words give 80, raised to 100; 50 give 400; 200
  // give 1600, cut to the 1000 that the options allow. The word of the segment table is not
  // counted in the size.
  const std::vector<Case> cases{
      {"a small message gets the minimum", 10, unlimited, sized, 100},
      {"a larger one its size times the factor", 50, unlimited, sized, 400},
      {"never more than the options allow", 200, thousand, sized, 1000},
      {"without a sized traversal, the options as given", 10, unlimited, nullptr, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Words frame{0, c.words};
    // Each announced word is two 32-bit zeros, appended after the one-word table, so the frame is
    // complete and the read succeeds.
    frame.resize(frame.size() + 2 * c.words);
    auto reader = readRaw(frame, c.options, c.sized);
    KJ_IF_MAYBE (message, reader) {
      EXPECT_EQ((*message)->getOptions().traversalLimitInWords, c.limit);
    } else {
      ADD_FAILURE() << "no message";
    }
  }
}

}  // namespace
}  // namespace vornak::kj_asio
