/*
 * Runs real worker threads and judges them by their exit reason, by what their items did and by
 * the captured log lines. Many items capture locals of the test by reference, so the tests wait
 * for a promise or for the exit reason before reading what the worker wrote. Where order matters,
 * a blocking item keeps the worker busy while more is queued, so that the later items and the stop
 * are taken as one batch. The last two tests cover the two ways in which the destructor detaches
 * the thread instead of joining it.
 */
#include "api/python/capnp/src/capnp_worker_thread.h"

#include "api/python/capnp/src/asyncio/gil.h"
#include "core/scope_exit.h"
#include "logging/src/test_capture_sink.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vornak::python {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The worker's lines, without the lines of other threads' set-up.
std::vector<std::string> workerLines(logging::testing::CaptureSink& capture, const std::string& name) {
  std::vector<std::string> lines;
  for (const auto& line : capture.lines()) {
    // Only the name ties a line to this worker; the other two texts would match the lines of any
    // worker running at the time.
    if (line.find(name) != std::string::npos || line.find("Executing: ") != std::string::npos ||
        line.find("work items dropped.") != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

// An item that holds the worker until the test lets it go.
Work blockingItem(std::shared_future<void> release, std::promise<void>& started) {
  // `started` is held by reference and must live until the item has run; it can be set once, so
  // each blocking item needs a promise of its own.
  return Work(
      [release, &started](CapnpThreadInternalContext&) {
        started.set_value();
        release.wait();
      },
      "block");
}

// Holds the worker in an item until `release()`, so that what is pushed meanwhile queues up.
class HeldInAnItem {
 public:
  // Returns only once the worker is inside the item, so nothing pushed afterwards can be taken in
  // the same batch as the item. Should a test return early, destroying `released` also makes the
  // future ready and lets the worker go.
  explicit HeldInAnItem(CapnpWorkerThread& worker) {
    EXPECT_TRUE(worker.pushWork(blockingItem(released.get_future().share(), started)));
    started.get_future().wait();
  }

  // To be called once: a second `set_value` would throw.
  void release() { released.set_value(); }

 private:
  std::promise<void> released;
  std::promise<void> started;
};

// The CPU time used so far by the thread whose CPU clock is `clock`.
std::chrono::nanoseconds cpuTime(clockid_t clock) {
  timespec spent{};
  EXPECT_EQ(clock_gettime(clock, &spent), 0);
  return std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
}

class CapnpWorkerThreadTest : public ::testing::Test {
 protected:
  // As a fixture member it outlives the workers declared in a test body, so the lines their
  // destructors log are still captured.
  logging::testing::CaptureSink capture;
};

TEST_F(CapnpWorkerThreadTest, ThreadsAreNumberedInCreationOrderWithoutReuse) {
  // Names are compared relative to this number because earlier tests in the process have used
  // some. If it is 7, the three workers are 7, 8 and 9, although the first has ended before the
  // second starts.
  const auto first = CapnpWorkerThread::nextThreadNumber();
  {
    CapnpWorkerThread worker;
    EXPECT_EQ(worker.name(), fmt::format("capnp_client-{}", first));
  }
  CapnpWorkerThread second;
  CapnpWorkerThread third;
  EXPECT_EQ(second.name(), fmt::format("capnp_client-{}", first + 1));
  EXPECT_EQ(third.name(), fmt::format("capnp_client-{}", first + 2));
}

TEST_F(CapnpWorkerThreadTest, CloseEndsTheThreadWithCodeZeroAndTheReasonCanBeReadAgain) {
  CapnpWorkerThread worker;
  std::promise<std::string> ran;
  ASSERT_TRUE(
      worker.pushWork(Work([&ran](CapnpThreadInternalContext&) { ran.set_value("ran"); }, "first item")));
  worker.close();

  const auto reason = worker.waitExit(2000ms);
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(reason->code, 0);
  EXPECT_EQ(reason->message, "");
  // The reason is already published, so a timeout of zero is enough to read it a second time.
  const auto again = worker.waitExit(0ms);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->code, 0);
  EXPECT_EQ(ran.get_future().get(), "ran");
  // The worker closes its queue while its loop is unwinding, before it publishes the reason, so
  // this push is certain to be refused.
  EXPECT_FALSE(worker.pushWork(Work([](CapnpThreadInternalContext&) {}, "late"))) << "the queue is closed";

  // The count of dropped items comes before the exit line because the drop happens during
  // unwinding, before the handler runs. It is 0 since the stop item was taken off the batch before
  // it ran.
  EXPECT_THAT(workerLines(capture, worker.name()),
              ElementsAre("info|Starting " + worker.name(), "status|Executing: first item",
                          "status|Executing: Stop thread", "info|0 work items dropped.",
                          "info|" + worker.name() + " exit requested."));
}

TEST_F(CapnpWorkerThreadTest, ItemsAndTheStopPushedRightAfterAnItemRanAreTakenInTurn) {
  CapnpWorkerThread worker;
  // Each round pushes just as the worker finishes a batch and goes back to waiting. A wake-up lost
  // at that moment would show as a timeout of 5 s.
  for (int i = 0; i < 50; ++i) {
    std::promise<void> ran;
    ASSERT_TRUE(worker.pushWork(Work([&ran](CapnpThreadInternalContext&) { ran.set_value(); }, "item")));
    ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready) << "item " << i;
  }
  worker.close();

  const auto reason = worker.waitExit(2000ms);
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(reason->code, 0);
}

TEST_F(CapnpWorkerThreadTest, AWorkerIdleAfterWorkUsesNoCpuAndWakesForTheNextItem) {
  CapnpWorkerThread worker;
  std::promise<clockid_t> workerClock;
  // The item asks for the clock because `pthread_self` has to be called on the thread being
  // measured.
  ASSERT_TRUE(worker.pushWork(Work(
      [&workerClock](CapnpThreadInternalContext&) {
        clockid_t clock{};
        EXPECT_EQ(pthread_getcpuclockid(pthread_self(), &clock), 0);
        workerClock.set_value(clock);
      },
      "find the worker's clock")));
  const clockid_t clock = workerClock.get_future().get();

  // A worker that kept polling would use up to the full 500 ms here; the limit of 100 ms leaves
  // room for the work of going to sleep.
  const auto before = cpuTime(clock);
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(cpuTime(clock) - before, 100ms) << "an idle worker sleeps";

  std::promise<void> ran;
  ASSERT_TRUE(
      worker.pushWork(Work([&ran](CapnpThreadInternalContext&) { ran.set_value(); }, "after a sleep")));
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(CapnpWorkerThreadTest, ItemsQueuedBehindTheStopAreDroppedAndCounted) {
  CapnpWorkerThread worker;
  HeldInAnItem held(worker);
  // `close` only queues a stop item. The queue itself closes when the loop ends, so the pushes
  // below are still accepted.
  worker.close();
  worker.close();  // a second stop, dropped with the rest
  bool droppedItemRan = false;
  ASSERT_TRUE(
      worker.pushWork(Work([&droppedItemRan](CapnpThreadInternalContext&) { droppedItemRan = true; }, "x")));
  held.release();

  ASSERT_TRUE(worker.waitExit(2000ms).has_value());
  EXPECT_FALSE(droppedItemRan);
  // The two are the second stop and "x"; the first stop ran.
  EXPECT_THAT(capture.text(), HasSubstr("info|2 work items dropped."));
}

TEST_F(CapnpWorkerThreadTest, ItemsPushedWhileTheWorkerIsBusyEachRunOnceInPushOrder) {
  CapnpWorkerThread worker;
  HeldInAnItem held(worker);
  constexpr int count = 100;
  std::vector<int> ran;  // touched by the worker only until its exit is seen
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(worker.pushWork(
        Work([&ran, i](CapnpThreadInternalContext&) { ran.push_back(i); }, fmt::format("item {}", i))));
  }
  held.release();
  // The stop lies behind all 100 items, so each of them runs before the loop ends.
  worker.close();

  // Seeing the exit also makes it correct to read `ran` here without a lock.
  ASSERT_TRUE(worker.waitExit(2000ms).has_value());
  std::vector<int> expected(count);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(ran, expected);
  std::vector<std::string> executed;
  for (const auto& line : workerLines(capture, worker.name())) {
    // The prefix leaves out the blocking item and the stop, which are logged as executed too.
    if (line.starts_with("status|Executing: item ")) {
      executed.push_back(line);
    }
  }
  ASSERT_EQ(executed.size(), static_cast<std::size_t>(count));
  EXPECT_EQ(executed.front(), "status|Executing: item 0");
  EXPECT_EQ(executed.back(), fmt::format("status|Executing: item {}", count - 1));
  EXPECT_THAT(capture.text(), HasSubstr("info|0 work items dropped."));
}

TEST_F(CapnpWorkerThreadTest, ItemsTakenWithTheStopButNotRunAreDroppedInPushOrderAfterTheLoopEnds) {
  CapnpWorkerThread worker;
  HeldInAnItem held(worker);
  // All queued while the worker is busy, so the worker takes them together with the stop.
  std::vector<std::string> events;  // touched by the worker only until its exit is seen
  ASSERT_TRUE(
      worker.pushWork(Work([&events](CapnpThreadInternalContext&) { events.emplace_back("ran a"); }, "a")));
  worker.close();
  for (const char* name : {"b", "c"}) {
    // The local pointer goes at the end of each round, while the worker is still held, so the
    // item's copy is the last and the event is recorded when the worker destroys the item.
    auto dropped =
        std::make_shared<ScopeExit>([&events, name] { events.push_back(std::string("dropped ") + name); });
    ASSERT_TRUE(worker.pushWork(Work([dropped](CapnpThreadInternalContext&) {}, std::string(name))));
  }
  held.release();

  ASSERT_TRUE(worker.waitExit(2000ms).has_value());
  // "a" was ahead of the stop and ran; "b" and "c" were in the same batch behind it and are
  // destroyed from the front.
  EXPECT_THAT(events, ElementsAre("ran a", "dropped b", "dropped c"));
  EXPECT_THAT(capture.text(), HasSubstr("info|2 work items dropped."));
  // The line end matters: without it the text would match "Executing: block".
  EXPECT_THAT(capture.text(), ::testing::Not(HasSubstr("Executing: b\n")));
}

TEST_F(CapnpWorkerThreadTest, ItemThatThrowsEndsTheThreadWithCodeOneAndItsText) {
  CapnpWorkerThread worker;
  // The item throws only once the next one is queued, so that one is always left to be dropped.
  std::promise<void> queued;
  worker.pushWork(Work(
      [next = queued.get_future()](CapnpThreadInternalContext&) {
        next.wait();
        throw std::runtime_error("broken item");
      },
      "bad"));
  worker.pushWork(Work([](CapnpThreadInternalContext&) {}, "never run"));
  // Without this order the worker could close its queue before the second push, and the count
  // below would be 0.
  queued.set_value();

  const auto reason = worker.waitExit(2000ms);
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(reason->code, 1);
  EXPECT_EQ(reason->message, "broken item");
  // The failing item is not counted: it was taken off the batch before it ran.
  EXPECT_THAT(capture.text(), HasSubstr("info|1 work items dropped."));
  EXPECT_THAT(capture.text(),
              HasSubstr("error|" + worker.name() + " exited with an unexpected exception: broken item"));
}

TEST_F(CapnpWorkerThreadTest, ItemThatRunsOutOfMemoryIsDroppedWithWhatItHoldsAndTheWorkerGoesOn) {
  CapnpWorkerThread worker;
  std::promise<void> held;
  auto dropped = held.get_future();
  // The item owns the promise, so destroying the item is what breaks it.
  worker.pushWork(Work(
      [held = std::move(held)](CapnpThreadInternalContext&) mutable { throw std::bad_alloc(); }, "greedy"));
  std::promise<void> ran;
  worker.pushWork(Work([&ran](CapnpThreadInternalContext&) { ran.set_value(); }, "next"));

  // Whoever waited for the dropped item hears of it: its promise is broken, not left pending.
  EXPECT_THROW(dropped.get(), std::future_error);
  ASSERT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);
  worker.close();
  const auto reason = worker.waitExit(2000ms);
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(reason->code, 0);
  EXPECT_THAT(capture.text(), HasSubstr("error|Out of memory in work item greedy: the item is dropped."));
}

TEST_F(CapnpWorkerThreadTest, ExitReasonReachesEveryWaiterAndNoneBeforeTheEnd) {
  CapnpWorkerThread worker;
  EXPECT_FALSE(worker.waitExit(10ms).has_value()) << "the thread is still running";

  std::vector<std::future<std::optional<CapnpWorkerThread::ExitReason>>> waiters;
  // `std::launch::async` gives every waiter its own thread; a deferred one would not start waiting
  // until `get`, after the close.
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(std::async(std::launch::async, [&worker] { return worker.waitExit(5000ms); }));
  }
  worker.close();
  for (auto& waiter : waiters) {
    const auto reason = waiter.get();
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(reason->code, 0);
  }
}

TEST_F(CapnpWorkerThreadTest, OnlyTheWorkerIsTheCurrentThreadAndItDoesNotWaitForItself) {
  CapnpWorkerThread worker;
  EXPECT_FALSE(worker.isCurrentThread());
  std::promise<std::pair<bool, bool>> seen;
  worker.pushWork(Work(
      [&worker, &seen](CapnpThreadInternalContext&) {
        seen.set_value({worker.isCurrentThread(), worker.waitExit(60s).has_value()});
      },
      "look"));
  auto future = seen.get_future();
  // The limit lies well below the 60 s that the item asks for, so a worker that waited for itself
  // would fail here instead of merely being slow.
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << "the worker waited for itself";
  const auto [isCurrent, hasReason] = future.get();
  EXPECT_TRUE(isCurrent);
  EXPECT_FALSE(hasReason);
}

TEST_F(CapnpWorkerThreadTest, DestroyedOnItsOwnThreadItStopsWithoutWaitingForItself) {
  auto worker = std::make_unique<CapnpWorkerThread>();
  // Built now because the name goes away with the worker.
  const std::string ended = "info|" + worker->name() + " exit requested.";
  auto* raw = worker.get();
  // Held until both items are queued, so that nothing here touches the worker once it is gone.
  std::promise<void> release;
  std::promise<void> started;
  raw->pushWork(blockingItem(release.get_future().share(), started));
  // Resetting the owner runs the destructor on the worker thread: it queues the stop, detaches the
  // thread and returns, and the loop then goes on to the stop.
  raw->pushWork(Work([owner = std::shared_ptr<CapnpWorkerThread>(std::move(worker))](
                         CapnpThreadInternalContext&) mutable { owner.reset(); },
                     "drop the last owner"));
  release.set_value();

  // Nobody is left to wait for the exit reason: the thread's last log line marks its end.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (capture.text().find(ended) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_THAT(capture.text(), HasSubstr(ended));
  // The destructor returns before its timed wait on this path, so the warning must not appear.
  EXPECT_THAT(capture.text(), ::testing::Not(HasSubstr("could not be closed cleanly")));
}

TEST_F(CapnpWorkerThreadTest, ThreadStuckInAnItemIsDetachedAfterTwoSecondsWithAWarning) {
  // Both promises are declared outside the block because the stuck item goes on using them after
  // the worker object is gone.
  std::promise<void> release;
  std::promise<void> started;
  std::string name;
  // Threads detached earlier may still be counted, so the expected numbers are relative to this
  // one.
  const auto othersRunning = CapnpWorkerThread::runningThreads();
  {
    CapnpWorkerThread worker;
    name = worker.name();
    worker.pushWork(blockingItem(release.get_future().share(), started));
    // Leaving the block runs the destructor, whose stop cannot be reached while the item blocks:
    // it waits its 2 s, warns and detaches.
    started.get_future().wait();
  }
  // The stuck thread still counts as running, hence the extra one: with no others the line says 1.
  EXPECT_THAT(
      capture.text(),
      HasSubstr(fmt::format("warning|The {} thread could not be closed cleanly and will be detached. {} "
                            "detached threads outstanding.",
                            name, othersRunning + 1)));
  EXPECT_THAT(capture.text(), ::testing::Not(HasSubstr("Thread " + name + " joined.")));
  release.set_value();  // lets the detached thread finish on its own
  // ... which it must do before the process exits: its last log lines would meet a logging system
  // that static destruction is tearing down.
  // It takes the GIL to give up its thread state as it ends.
  const GilScopedReleaseIfHeld released;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The count drops after the thread's last log line and after its Python state is freed, which
  // makes it a fit sign that the thread has finished with both.
  while (CapnpWorkerThread::runningThreads() != othersRunning &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(CapnpWorkerThread::runningThreads(), othersRunning);
}

}  // namespace
}  // namespace vornak::python
