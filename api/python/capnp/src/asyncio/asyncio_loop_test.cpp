#include "api/python/capnp/src/asyncio/asyncio_loop.h"

#include "api/python/capnp/src/asyncio/test_python.h"
#include "api/python/capnp/src/python_capnp_errc.h"
#include "core/exception.h"
#include "logging/src/test_capture_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vornak::python {
namespace {

namespace py = pybind11;
using logging::testing::CaptureSink;
using testing::PythonTest;

// A result type of its own, converted for Python by an overload beside it.
struct Boxed {
  int value;
};
py::object toPython(std::unique_ptr<Boxed>&& boxed) {
  return py::int_(boxed->value * 10);
}

// A result whose Python object there is no memory to make.
struct TooLarge {};
py::object toPython(std::unique_ptr<TooLarge>&& /*tooLarge*/) {
  throw std::bad_alloc();
}

class AsyncioEventLoopTest : public PythonTest {
 protected:
  // The warnings logged so far for functions that a closed loop refused.
  std::ptrdiff_t refusedPosts() {
    const auto lines = capture.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("warning|Could not post continuation on asyncio event loop. ");
    });
  }

  // Counts the wake-ups of `loop`: the posts go through the instance's attribute, replaced until
  // the test ends (or the loop goes). GIL held.
  static py::list countPosts(const py::object& loop) {
    py::dict scope;
    py::exec(
        "def count(loop):\n"
        "    posts = []\n"
        "    post = loop.call_soon_threadsafe\n"
        "    def counted(*args):\n"
        "        posts.append(args)\n"
        "        return post(*args)\n"
        "    loop.call_soon_threadsafe = counted\n"
        "    return posts\n",
        scope);
    return scope["count"](loop);
  }

  // Posts, from another thread, a function that appends `value` to `ran`.
  static void postFromOtherThread(const AsyncioEventLoop& loop, std::vector<int>& ran, int value) {
    onOtherThread([&] { loop.callSoonThreadSafe([&ran, value] { ran.push_back(value); }); });
  }

  // Runs the loop until it has stopped looking for posted functions of its own accord: the next
  // post wakes it again.
  void runUntilIdle() { runUntilComplete(asyncio().attr("sleep")(0.05)); }

  void TearDown() override {
    pythonLoop.attr("__dict__").attr("pop")("call_soon_threadsafe", py::none());
    PythonTest::TearDown();
  }

  CaptureSink capture;
  std::shared_ptr<PythonObjectsFactory> factory = PythonObjectsFactory::make();
};

TEST_F(AsyncioEventLoopTest, CapturesTheCurrentLoop) {
  AsyncioEventLoop loop(factory);
  auto future = loop.createPythonFuture<py::object>().object();
  EXPECT_TRUE(future.attr("get_loop")().is(pythonLoop));
  EXPECT_TRUE(pthread_equal(loop.getThread(), pthread_self()));
  EXPECT_THAT(capture.lines(), ::testing::Contains("debug|Created asyncio event loop"));
}

TEST_F(AsyncioEventLoopTest, ResultOnTheCapturingThreadCompletesAtOnceAndFromElsewhereThroughTheLoop) {
  AsyncioEventLoop loop(factory);
  auto direct = loop.createPythonFuture<py::object>();
  auto directObject = direct.object();
  direct.setResult(py::int_(1));
  EXPECT_TRUE(directObject.attr("done")().cast<bool>());

  auto posted = loop.createPythonFuture<py::object>();
  auto postedObject = posted.object();
  py::object value = py::int_(2);
  onOtherThread([&posted, &value] { posted.setResult(std::move(value)); });
  EXPECT_FALSE(postedObject.attr("done")().cast<bool>());
  EXPECT_EQ(runUntilComplete(postedObject).cast<int>(), 2);
}

TEST_F(AsyncioEventLoopTest, ResultTypesBringTheirOwnConversion) {
  AsyncioEventLoop loop(factory);
  auto future = loop.createPythonFuture<std::unique_ptr<Boxed>>();
  auto object = future.object();
  future.setResult(std::make_unique<Boxed>(Boxed{4}));
  EXPECT_EQ(object.attr("result")().cast<int>(), 40);
}

TEST_F(AsyncioEventLoopTest, AResultWithoutMemoryForItsObjectFailsTheFutureWithMemoryErrorOnEitherPath) {
  AsyncioEventLoop loop(factory);
  auto direct = loop.createPythonFuture<std::unique_ptr<TooLarge>>();
  auto posted = loop.createPythonFuture<std::unique_ptr<TooLarge>>();
  auto directObject = direct.object();
  auto postedObject = posted.object();
  direct.setResult(std::make_unique<TooLarge>());
  onOtherThread([&posted] { posted.setResult(std::make_unique<TooLarge>()); });
  runOnce();
  for (const auto& future : {directObject, postedObject}) {
    ASSERT_TRUE(future.attr("done")().cast<bool>()) << "not left pending";
    EXPECT_TRUE(py::isinstance(future.attr("exception")(), py::handle(PyExc_MemoryError)));
  }
}

TEST_F(AsyncioEventLoopTest, ExceptionBecomesTheErrorsObjectOnEitherPath) {
  AsyncioEventLoop loop(factory);
  auto error = std::make_exception_ptr(Exception(PythonCapnpErrc::Unavailable, "gone away"));
  auto direct = loop.createPythonFuture<py::object>();
  auto posted = loop.createPythonFuture<py::object>();
  auto directObject = direct.object();
  auto postedObject = posted.object();
  direct.setException(error);
  onOtherThread([&posted, error] { posted.setException(error); });
  runOnce();
  for (const auto& future : {directObject, postedObject}) {
    auto raised = future.attr("exception")();
    EXPECT_EQ(py::str(py::type::handle_of(raised).attr("__name__")).cast<std::string>(), "UnavailableError");
    EXPECT_EQ(py::str(raised).cast<std::string>(), "gone away");
  }
}

TEST_F(AsyncioEventLoopTest, CompletingACancelledFutureIsLoggedAndSwallowed) {
  AsyncioEventLoop loop(factory);
  auto future = loop.createPythonFuture<py::object>();
  auto object = future.object();
  object.attr("cancel")();
  future.setResult(py::int_(1));
  future.setException(std::make_exception_ptr(Exception("late")));
  EXPECT_TRUE(object.attr("cancelled")().cast<bool>());
  const auto lines = capture.lines();
  EXPECT_THAT(lines,
              ::testing::Contains(::testing::StartsWith("debug|PythonFuture::setResult: Caught exception")));
  EXPECT_THAT(lines, ::testing::Contains(
                         ::testing::StartsWith("debug|PythonFuture::setException(): Caught exception")));
}

TEST_F(AsyncioEventLoopTest, PostedFunctionRunsOnTheLoopThread) {
  AsyncioEventLoop loop(factory);
  pthread_t ranOn{};
  bool ran = false;
  onOtherThread([&] {
    loop.callSoonThreadSafe([&] {
      ran = true;
      ranOn = pthread_self();
    });
  });
  EXPECT_FALSE(ran);
  runOnce();
  ASSERT_TRUE(ran);
  EXPECT_TRUE(pthread_equal(ranOn, pthread_self()));
}

TEST_F(AsyncioEventLoopTest, PostingToAClosedLoopWarnsAndDropsTheFunction) {
  AsyncioEventLoop loop(factory);
  pythonLoop.attr("close")();
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  bool ran = false;
  loop.callSoonThreadSafe([owned = std::move(owned), &ran] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());
  EXPECT_THAT(capture.lines(), ::testing::Contains(::testing::StartsWith(
                                   "warning|Could not post continuation on asyncio event loop. ")));
}

TEST_F(AsyncioEventLoopTest, FunctionsPostedTogetherShareOneWakeUpAndRunInOrder) {
  AsyncioEventLoop loop(factory);
  const AsyncioEventLoop copy = loop;
  const py::list posts = countPosts(pythonLoop);
  std::vector<int> ran;
  onOtherThread([&] {
    for (int i = 0; i < 5; ++i) {
      (i % 2 == 0 ? loop : copy).callSoonThreadSafe([&ran, i] { ran.push_back(i); });
    }
  });
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(posts.size(), 1U);
  runOnce();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));

  // The turn after looked again and found nothing; with no answers awaited the loop sleeps, and
  // the next function wakes it anew.
  postFromOtherThread(loop, ran, 5);
  EXPECT_EQ(posts.size(), 2U);
  runOnce();
  EXPECT_EQ(ran.back(), 5);
}

TEST_F(AsyncioEventLoopTest, AFunctionThatThrowsLetsTheOthersRunAndItsErrorReachesTheLoop) {
  AsyncioEventLoop loop(factory);
  py::list reported;
  pythonLoop.attr("set_exception_handler")(
      py::cpp_function([reported](const py::object&, const py::dict& context) mutable {
        reported.append(context["exception"]);
      }));
  std::vector<int> ran;
  onOtherThread([&] {
    loop.callSoonThreadSafe([&ran] { ran.push_back(1); });
    loop.callSoonThreadSafe([] { throw std::runtime_error("posted function failed"); });
    loop.callSoonThreadSafe([&ran] { ran.push_back(3); });
  });
  runOnce();
  pythonLoop.attr("set_exception_handler")(py::none());
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  ASSERT_EQ(reported.size(), 1U);
  EXPECT_EQ(py::str(reported[0]).cast<std::string>(), "posted function failed");
  // The error and the frame that caught it refer to each other, and through it to the drain.
  reported.attr("clear")();
  py::module_::import("gc").attr("collect")();
}

// Has the next call of `loop.method` raise KeyboardInterrupt before it does anything, as a signal
// handler's exception is raised where Python next checks for signals. GIL held.
void interruptNext(const py::object& loop, const char* method) {
  py::dict scope;
  py::exec(
      "def interrupt(loop, method):\n"
      "    made = getattr(loop, method)\n"
      "    def interrupted(*args):\n"
      "        setattr(loop, method, made)\n"
      "        raise KeyboardInterrupt\n"
      "    setattr(loop, method, interrupted)\n",
      scope);
  scope["interrupt"](loop, method);
}

// Whether `call` raises KeyboardInterrupt.
template <typename F>
bool interrupts(F&& call) {
  try {
    call();
  } catch (py::error_already_set& error) {
    return error.matches(PyExc_KeyboardInterrupt);
  }
  return false;
}

TEST_F(AsyncioEventLoopTest, APostThatAnInterruptStopsIsMadeAgainAndTheInterruptRaisedWherePythonNextChecks) {
  AsyncioEventLoop loop(factory);
  interruptNext(pythonLoop, "call_soon_threadsafe");
  std::vector<int> ran;
  loop.callSoonThreadSafe([&ran] { ran.push_back(1); });
  EXPECT_TRUE(interrupts([] { py::exec("pass"); }));
  runOnce();
  EXPECT_EQ(ran, (std::vector<int>{1}));
  EXPECT_EQ(refusedPosts(), 0);
}

TEST_F(AsyncioEventLoopTest, AnInterruptInsideAPostedFunctionLeavesTheLoopAsItsBatchEndsAndLosesNothing) {
  AsyncioEventLoop loop(factory);
  std::vector<int> ran;
  onOtherThread([&] {
    loop.callSoonThreadSafe([this, &ran] {
      interruptNext(pythonLoop, "call_soon_threadsafe");
      AsyncioEventLoop(factory).callSoonThreadSafe([&ran] { ran.push_back(3); });
      ran.push_back(1);
    });
    loop.callSoonThreadSafe([&ran] { ran.push_back(2); });
  });
  EXPECT_TRUE(interrupts([this] { runOnce(); }));
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  runOnce();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST_F(AsyncioEventLoopTest, ADrainThatTheLoopLosesUnrunWhileItLivesIsPostedAgain) {
  AsyncioEventLoop loop(factory);
  std::vector<int> ran;
  postFromOtherThread(loop, ran, 1);
  // As asyncio loses the callback that a signal handler's exception interrupts as it starts.
  pythonLoop.attr("_ready").attr("clear")();
  runOnce();
  EXPECT_EQ(ran, (std::vector<int>{1}));
  EXPECT_EQ(refusedPosts(), 0);
}

// A second loop beside the test's own, with the wake-ups of both counted.
class TwoLoopsTest : public AsyncioEventLoopTest {
 protected:
  void SetUp() override {
    AsyncioEventLoopTest::SetUp();
    otherLoop = asyncio().attr("new_event_loop")();
    asyncio().attr("set_event_loop")(otherLoop);
    other.emplace(factory);
    asyncio().attr("set_event_loop")(pythonLoop);
    posts = countPosts(pythonLoop);
    otherPosts = countPosts(otherLoop);
  }

  void TearDown() override {
    // Counting refers from the loop back to itself and to what was posted.
    otherLoop.attr("__dict__").attr("pop")("call_soon_threadsafe");
    otherLoop.attr("close")();
    other.reset();
    otherLoop = py::none();
    posts = py::list();
    otherPosts = py::list();
    AsyncioEventLoopTest::TearDown();
  }

  // The wake-ups of the test's loop and of the other one so far. Any thread.
  std::pair<std::size_t, std::size_t> postCounts() const {
    const py::gil_scoped_acquire gil;
    return std::pair(posts.size(), otherPosts.size());
  }

  py::object otherLoop;
  std::optional<AsyncioEventLoop> other;
  py::list posts;
  py::list otherPosts;
};

TEST_F(TwoLoopsTest, WakeUpsHeldOnAThreadArePostedOncePerLoopAtTheFlush) {
  AsyncioEventLoop loop(factory);
  const AsyncioEventLoop copy = loop;
  std::vector<int> ran;
  int arranged = 0;
  onOtherThread([&] {
    AsyncioEventLoop::HeldWakeUps held([&arranged] { ++arranged; });
    for (int i = 0; i < 4; ++i) {
      (i % 2 == 0 ? loop : copy).callSoonThreadSafe([&ran, i] { ran.push_back(i); });
      other->callSoonThreadSafe([&ran] { ran.push_back(-1); });
    }
    EXPECT_EQ(arranged, 1) << "one flush is arranged for everything held";
    EXPECT_EQ(postCounts(), std::pair(std::size_t{0}, std::size_t{0}))
        << "nothing is posted before the flush";
    held.flush();
    EXPECT_EQ(postCounts(), std::pair(std::size_t{1}, std::size_t{1}));
  });
  runUntilIdle();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));

  // A holder that goes posts what it still holds.
  onOtherThread([&] {
    AsyncioEventLoop::HeldWakeUps held([&arranged] { ++arranged; });
    loop.callSoonThreadSafe([&ran] { ran.push_back(4); });
  });
  EXPECT_EQ(arranged, 2);
  EXPECT_EQ(posts.size(), 2U);
  runUntilIdle();
  EXPECT_EQ(ran.back(), 4);

  // Without a holder on the posting thread the wake-up is made at once, as before.
  postFromOtherThread(loop, ran, 5);
  EXPECT_EQ(posts.size(), 3U);
  runOnce();
  EXPECT_EQ(ran.back(), 5);
}

TEST_F(TwoLoopsTest, PostAtOnceWakesTheLoopPastHeldWakeUpsWhichLaterPostsJoin) {
  AsyncioEventLoop loop(factory);
  std::vector<int> ran;
  int arranged = 0;
  onOtherThread([&] {
    AsyncioEventLoop::HeldWakeUps held([&arranged] { ++arranged; });
    loop.callSoonThreadSafeAtOnce([&ran] { ran.push_back(0); });
    EXPECT_EQ(postCounts(), std::pair(std::size_t{1}, std::size_t{0}))
        << "posted without waiting for the flush";
    loop.callSoonThreadSafe([&ran] { ran.push_back(1); });
    loop.callSoonThreadSafeAtOnce([&ran] { ran.push_back(2); });
    EXPECT_EQ(postCounts(), std::pair(std::size_t{1}, std::size_t{0}))
        << "later posts join the pending drain";
    EXPECT_EQ(arranged, 1) << "the holder arranges its flush all the same";
    // The holder is back in place for the thread's ordinary posts.
    other->callSoonThreadSafe([&ran] { ran.push_back(-1); });
    EXPECT_EQ(postCounts(), std::pair(std::size_t{1}, std::size_t{0}));
  });
  EXPECT_EQ(postCounts(), std::pair(std::size_t{1}, std::size_t{1})) << "the holder flushed as it went";
  runOnce();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

TEST_F(TwoLoopsTest, AFlushThatCannotBeArrangedForLackOfMemoryWakesTheLoopAtOnceAndIsAskedForAgain) {
  AsyncioEventLoop loop(factory);
  std::vector<int> ran;
  int asked = 0;
  onOtherThread([&] {
    AsyncioEventLoop::HeldWakeUps held([&asked] {
      if (++asked == 1) {
        throw std::bad_alloc();
      }
    });
    EXPECT_NO_THROW(loop.callSoonThreadSafe([&ran] { ran.push_back(0); }));
    EXPECT_EQ(postCounts(), std::pair(std::size_t{1}, std::size_t{0})) << "woken without the flush";
    other->callSoonThreadSafe([&ran] { ran.push_back(1); });
    EXPECT_EQ(asked, 2) << "the next post asks for a flush again";
    EXPECT_EQ(postCounts(), std::pair(std::size_t{1}, std::size_t{0})) << "and is held back again";
  });
  runOnce();
  EXPECT_EQ(ran, (std::vector<int>{0}));
  EXPECT_EQ(postCounts(), std::pair(std::size_t{1}, std::size_t{1}));
}

TEST_F(AsyncioEventLoopTest, HeldWakeUpOfALoopClosedBeforeTheFlushWarnsThenAndDropsTheFunctions) {
  AsyncioEventLoop loop(factory);
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  onOtherThread([&] {
    AsyncioEventLoop::HeldWakeUps held([] {});
    loop.callSoonThreadSafe([owned = std::move(owned)] {});
    loop.callSoonThreadSafe([] {});
    {
      const py::gil_scoped_acquire gil;
      pythonLoop.attr("close")();
    }
    held.flush();
  });
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(refusedPosts(), 2);
}

TEST_F(AsyncioEventLoopTest, FunctionsPostedWhileABatchRunsRideOnTheNextTurnWithoutAWakeUp) {
  AsyncioEventLoop loop(factory);
  const py::list posts = countPosts(pythonLoop);
  std::vector<int> ran;
  onOtherThread([&] {
    loop.callSoonThreadSafe([&] {
      ran.push_back(0);
      postFromOtherThread(loop, ran, 1);
      EXPECT_EQ(ran, std::vector<int>{0});
    });
  });
  runOnce();
  EXPECT_EQ(ran, (std::vector<int>{0, 1}));
  EXPECT_EQ(posts.size(), 1U);
}

TEST_F(AsyncioEventLoopTest, AfterDrainSoonFunctionsPostedDuringTheCallbackNeedNoWakeUp) {
  AsyncioEventLoop loop(factory);
  const py::list posts = countPosts(pythonLoop);
  std::vector<int> ran;
  pythonLoop.attr("call_soon")(py::cpp_function([&] {
    loop.drainSoon();
    loop.drainSoon();  // one drain is enough
    postFromOtherThread(loop, ran, 1);
    ran.push_back(0);
  }));
  runUntilIdle();
  EXPECT_EQ(ran, (std::vector<int>{0, 1}));
  EXPECT_EQ(posts.size(), 0U);

  // Once the loop has stopped looking, the next post wakes it again.
  postFromOtherThread(loop, ran, 2);
  runOnce();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(posts.size(), 1U);
}

TEST_F(AsyncioEventLoopTest, DrainSoonWithoutARunningLoopLeavesPostsWakingTheLoop) {
  AsyncioEventLoop loop(factory);
  const py::list posts = countPosts(pythonLoop);
  std::vector<int> ran;
  // A call made before its loop runs: nothing can take a drain now, and nothing may count on one.
  loop.drainSoon();
  postFromOtherThread(loop, ran, 1);
  EXPECT_EQ(posts.size(), 1U);
  runOnce();
  EXPECT_EQ(ran, std::vector<int>{1});
}

TEST_F(AsyncioEventLoopTest, LoopClosedWhileABatchWaitsDropsItAtOnce) {
  AsyncioEventLoop loop(factory);
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  bool ran = false;
  onOtherThread([&] { loop.callSoonThreadSafe([owned = std::move(owned), &ran] { ran = true; }); });
  pythonLoop.attr("close")();
  // Nothing may wait for a next post that never comes.
  EXPECT_TRUE(watch.expired());

  loop.callSoonThreadSafe([&ran] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(refusedPosts(), 1);
}

TEST_F(AsyncioEventLoopTest, CurrentSharesTheWrapperOfALoopWhileACopyLives) {
  AsyncioEventLoop::Recent recent;
  const AsyncioEventLoop first = AsyncioEventLoop::current(factory, recent);
  const AsyncioEventLoop again = AsyncioEventLoop::current(factory, recent);
  // One queue: a function posted through either shares the other's wake-up and order.
  std::vector<int> ran;
  onOtherThread([&] {
    first.callSoonThreadSafe([&ran] { ran.push_back(1); });
    again.callSoonThreadSafe([&ran] { ran.push_back(2); });
  });
  runOnce();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  const auto created = [this] {
    const auto lines = capture.lines();
    return std::count(lines.begin(), lines.end(), "debug|Created asyncio event loop");
  };
  EXPECT_EQ(created(), 1);

  // Another loop gets a wrapper of its own.
  const py::object other = asyncio().attr("new_event_loop")();
  asyncio().attr("set_event_loop")(other);
  const AsyncioEventLoop ofOther = AsyncioEventLoop::current(factory, recent);
  EXPECT_TRUE(ofOther.createPythonFuture<py::object>().object().attr("get_loop")().is(other));
  EXPECT_EQ(created(), 2);
  asyncio().attr("set_event_loop")(pythonLoop);
  other.attr("close")();
}

// A program that embeds the interpreter calls from its main thread with no Python frame, where the
// loop policy (from Python 3.12 on) looks up its caller's frame as it makes the thread's first loop.
TEST_F(AsyncioEventLoopTest, ACallerWithoutAPythonFrameGetsTheLoopThatAPythonCallerWould) {
  ASSERT_EQ(PyEval_GetFrame(), nullptr);
  asyncio().attr("set_event_loop_policy")(py::none());  // a new policy, which has set no loop yet
  AsyncioEventLoop::Recent recent;
  const AsyncioEventLoop made = AsyncioEventLoop::current(factory, recent);
  const py::object current = asyncio().attr("get_event_loop_policy")().attr("get_event_loop")();
  EXPECT_TRUE(made.createPythonFuture<py::object>().object().attr("get_loop")().is(current));
  EXPECT_FALSE(current.is(pythonLoop));
  current.attr("close")();
}

TEST_F(AsyncioEventLoopTest, CoroutineScheduledFromAnotherThreadRunsOnTheLoop) {
  AsyncioEventLoop loop(factory);
  py::dict scope;
  py::exec("async def finish(future):\n    future.set_result('ran')\n", scope);
  auto done = pythonLoop.attr("create_future")();
  py::object coroutine = scope["finish"](done);
  onOtherThread([&loop, &coroutine] { loop.runCoroutineThreadsafe(coroutine); });
  EXPECT_EQ(runUntilComplete(done).cast<std::string>(), "ran");
}

}  // namespace
}  // namespace vornak::python
