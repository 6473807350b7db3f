/*
 * Checks that executors on one thread share a single context, that another thread gets its own,
 * and that the end of the last executor tears the loop down. The tests create their executors as
 * locals, so a context lives as long as the enclosing scope. Inner blocks set the order of events:
 * the code after them looks at what is left once the context or the stream has gone, such as
 * cancelled work, a fresh loop or a closed descriptor.
 */
#include "vornak/utils/kj/async.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/test_leaks_allowed.h"
#include "logging/src/test_capture_sink.h"

namespace vornak::kj_asio {
namespace {

using Executor = ThreadLocalExecutor<AsyncBehavior::primary>;

TEST(ThreadLocalExecutorTest, ExecutorsOnOneThreadShareOneContext) {
  Executor first;
  Executor second;
  Executor copy(first);

  EXPECT_EQ(&first.ioProvider(), &second.ioProvider());
  EXPECT_EQ(&first.ioProvider(), &copy.ioProvider());
  EXPECT_EQ(&first.waitScope(), &second.waitScope());
}

TEST(ThreadLocalExecutorTest, BothBehaviourValuesReportThemselvesAndShareTheThreadsContext) {
  ThreadLocalExecutor<AsyncBehavior::primary> primary;
  ThreadLocalExecutor<AsyncBehavior::secondary> secondary;

  EXPECT_EQ(static_cast<int>(primary.asyncBehavior()), 0);
  EXPECT_EQ(static_cast<int>(secondary.asyncBehavior()), 1);
  EXPECT_EQ(&primary.ioProvider(), &secondary.ioProvider());
}

TEST(ThreadLocalExecutorTest, ExecutorsOnTwoThreadsHaveTheirOwnContexts) {
  Executor here;
  IoProvider* there = nullptr;
  std::thread([&there] {
    Executor executor;
    // The address is kept for comparison and must not be followed: its context ends with this
    // thread. `here` stays alive meanwhile, so the two contexts cannot get the same address by
    // reuse.
    there = &executor.ioProvider();
    // Running the loop once shows that the second context works and is not merely a distinct
    // object.
    kj::evalLater([] {}).wait(executor.waitScope());
  }).join();

  EXPECT_NE(there, nullptr);
  EXPECT_NE(there, &here.ioProvider());
}

// Sets a flag when destroyed, then throws if asked to: a detached task whose cancellation fails.
struct CancellationWitness {
  CancellationWitness(bool& cancelled, bool throws) : cancelled(cancelled), throws(throws) {}
  ~CancellationWitness() noexcept(false) {
    cancelled = true;
    if (throws) {
      throw std::runtime_error("cancellation failed");
    }
  }

  bool& cancelled;
  bool throws;
};

TEST(ThreadLocalExecutorTest, LastExecutorCancelsDetachedWorkAndANewOneStartsAFreshLoop) {
  struct Case {
    std::string name;
    bool cancellationThrows;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"cancellation is quiet", false, {}},
      {"cancellation throws", true, {"debug|DestructorCatcher dtor: Caught exception: cancellation failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::testing::CaptureSink capture;
    bool cancelled = false;
    {
      Executor executor;
      auto work = [&] {
        // The promise never resolves, so the witness attached to it can be destroyed only by the
        // cancellation of detached tasks when the context ends.
        kj::Promise<void>(kj::NEVER_DONE)
            .attach(kj::heap<CancellationWitness>(cancelled, c.cancellationThrows))
            .detach([](kj::Exception&&) {});
      };
      if (c.cancellationThrows) {
        // KJ frees a promise's arena only after destroying the promise returns: this one is lost.
        vornak::testing::leaksAllowed(work);
      } else {
        work();
      }
      EXPECT_FALSE(cancelled);
    }
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(capture.lines(), c.lines);

    // KJ allows one event loop per thread: this works only if the old one is gone and forgotten.
    Executor again;
    EXPECT_EQ(kj::evalLater([] { return 5; }).wait(again.waitScope()), 5);
  }
}

TEST(ThreadLocalExecutorTest, WrappedSocketIsUsableAndClosedWithItsStream) {
  Executor executor;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  kj::AutoCloseFd peer(fds[1]);
  // The number is noted because the stream takes over the descriptor; `fcntl` then probes it,
  // giving -1 once it is closed.
  const int wrapped = fds[0];

  {
    auto stream = executor.ioProvider().wrapSocketFd(kj::AutoCloseFd(wrapped));
    stream->write("ping", 4).wait(executor.waitScope());
    char received[4] = {};
    ASSERT_EQ(::read(peer.get(), received, sizeof(received)), 4);
    EXPECT_EQ(std::string(received, 4), "ping");
    EXPECT_NE(::fcntl(wrapped, F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(wrapped, F_GETFD), -1) << "the descriptor outlived its stream";
}

}  // namespace
}  // namespace vornak::kj_asio
