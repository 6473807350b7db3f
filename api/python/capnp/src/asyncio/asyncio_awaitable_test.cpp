/*
 * Runs small context coroutines on a real asyncio loop and checks what reaches Python: the
 * future's state, its value or error, and the bridge's log lines. The test plays the worker,
 * completing the fulfiller from its own thread or from another. A coroutine that had to wait goes
 * on only when the test runs the loop, so expectations placed before that run see an unfinished
 * future. The cases cover late and early results, failures, repeated use, nested coroutines, a
 * closed loop and a cancelled future.
 */
#include "api/python/capnp/src/asyncio/asyncio_awaitable.h"

#include "api/python/capnp/src/asyncio/test_python.h"
#include "api/python/capnp/src/python_capnp_errc.h"
#include "core/exception.h"
#include "core/test_leaks_allowed.h"
#include "logging/src/test_capture_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kj/exception.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vornak::python {
namespace {

namespace py = pybind11;
using logging::testing::CaptureSink;
using testing::PythonTest;

// A context coroutine in its plainest form: awaits a worker's number and hands it on to Python.
AsyncioAwaitable<py::object> passOn(AsyncioEventLoop loop, std::string name, AsyncioAwaitable<int> input) {
  // `input` is a by-value parameter, so it lives in the coroutine state and outlasts the
  // suspension. A worker's error is rethrown here and, uncaught, ends up in this coroutine's own
  // frame.
  int value = co_await input;
  co_return py::int_(value);
}

AsyncioAwaitable<py::object> failAtOnce(AsyncioEventLoop loop, std::string name) {
  throwError(PythonCapnpErrc::NotFound, "no {} here", "thing");
  // Not reached, but a function without a `co_` keyword would be no coroutine, and the error above
  // would then leave the call instead of going into the frame.
  co_return py::none();
}

// A member coroutine: its promise is constructed with the object first.
struct Scaler {
  // Read after the wait through `this`, which the coroutine does not own: the object must outlive
  // the coroutine.
  int factor;
  AsyncioAwaitable<py::object> scale(AsyncioEventLoop loop, std::string name,
                                     AsyncioAwaitable<py::object> input) {
    py::object value = co_await input;
    co_return py::int_(value.cast<int>() * factor);
  }
};

class AsyncioAwaitableTest : public PythonTest {
 protected:
  // Each call makes a wrapper with a post queue of its own; copies of one wrapper share its queue.
  AsyncioEventLoop newLoop() { return AsyncioEventLoop(factory); }

  // Starts `passOn` (named "outer") on a new worker frame ("inner"): the future that Python gets and
  // the fulfiller that the worker would get.
  std::pair<py::object, utils::Fulfiller<int>> startPassOn() {
    auto eventLoop = newLoop();
    auto [awaitable, fulfiller] = makeAwaitable<int>(eventLoop, "inner");
    // The braces evaluate left to right: `passOn` runs up to its wait and suspends before the
    // caller gets the fulfiller, so a result given through it always finds the coroutine waiting.
    return {passOn(eventLoop, "outer", std::move(awaitable)).forwardToFuture(), std::move(fulfiller)};
  }

  // The lines of the bridge that name one of `names`, in order.
  std::vector<std::string> bridgeLines(const std::vector<std::string>& names) {
    std::vector<std::string> found;
    for (const auto& line : capture.lines()) {
      for (const auto& name : names) {
        // The bar before and the space after make the whole name match, not a part of a longer
        // one.
        if (line.find("|" + name + " ") != std::string::npos) {
          found.push_back(line);
        }
      }
    }
    return found;
  }

  // The Python class name and text of the error a done future holds.
  static std::pair<std::string, std::string> errorOf(const py::object& future) {
    // asyncio raises from `exception()` when the future is pending or cancelled, so call this only
    // once it is done with an error.
    auto error = future.attr("exception")();
    return {py::str(py::type::handle_of(error).attr("__name__")).cast<std::string>(),
            py::str(error).cast<std::string>()};
  }

  CaptureSink capture;
  std::shared_ptr<PythonObjectsFactory> factory = PythonObjectsFactory::make();
};

TEST_F(AsyncioAwaitableTest, WorkerResultResumesTheCoroutineOnTheLoopAndResolvesTheFuture) {
  auto [future, fulfiller] = startPassOn();
  EXPECT_FALSE(future.attr("done")().cast<bool>());

  onOtherThread([fulfiller = std::move(fulfiller)]() mutable { fulfiller(ExceptionOr<int>(41)); });
  EXPECT_FALSE(future.attr("done")().cast<bool>());  // the resumption waits for the loop
  EXPECT_EQ(runUntilComplete(future).cast<int>(), 41);

  // The outer frame is built before the coroutine starts because the promise's constructor makes
  // it. The resumption line is written when the resumption is posted, ahead of the body's return.
  EXPECT_EQ(bridgeLines({"inner", "outer"}), (std::vector<std::string>{
                                                 "trace|inner RF: Building ResultFrame",
                                                 "trace|outer RF: Building ResultFrame",
                                                 "debug|outer CS: Starting coroutine",
                                                 "debug|inner A: await_suspend()",
                                                 "debug|inner RF: Coroutine resumption",
                                                 "debug|outer CS: Return value",
                                                 "debug|outer CS: Ending coroutine",
                                             }));
}

TEST_F(AsyncioAwaitableTest, ResultAlreadyThereCompletesTheCoroutineInsideTheStartingCall) {
  auto eventLoop = newLoop();
  auto [awaitable, fulfiller] = makeAwaitable<int>(eventLoop, "inner");
  // Fulfilled before the coroutine exists: `await_ready` finds the result, the body runs to its
  // end inside `passOn`, and `forwardToFuture` completes the future before returning it.
  fulfiller(ExceptionOr<int>(5));
  auto future = passOn(eventLoop, "outer", std::move(awaitable)).forwardToFuture();
  ASSERT_TRUE(future.attr("done")().cast<bool>());
  EXPECT_EQ(future.attr("result")().cast<int>(), 5);
  EXPECT_THAT(bridgeLines({"inner"}),
              ::testing::Contains("debug|inner A: Coroutine won't suspend. Result is already available"));
  EXPECT_THAT(bridgeLines({"inner"}), ::testing::Not(::testing::Contains("debug|inner A: await_suspend()")));
}

TEST_F(AsyncioAwaitableTest, BodyThatThrowsFailsTheFutureWithItsErrorClass) {
  auto future = failAtOnce(newLoop(), "failing").forwardToFuture();
  ASSERT_TRUE(future.attr("done")().cast<bool>());
  EXPECT_EQ(errorOf(future), std::make_pair(std::string("NotFoundError"), std::string("no thing here")));
  // No "Return value" line, yet the ending is still logged, since the final suspend point also
  // follows an escaped error.
  EXPECT_EQ(bridgeLines({"failing"}), (std::vector<std::string>{
                                          "trace|failing RF: Building ResultFrame",
                                          "debug|failing CS: Starting coroutine",
                                          "debug|failing CS: Encountered exception",
                                          "debug|failing CS: Ending coroutine",
                                      }));
}

TEST_F(AsyncioAwaitableTest, WorkerFailuresReachPythonWithTheirClassAndText) {
  struct Case {
    const char* what;
    std::function<void(utils::Fulfiller<int>&)> settle;
    std::string pythonClass;
    std::string text;
  };
  // The empty rejection claims nothing, so the later drop still cancels the frame and gives the
  // same text as the first case. The failure without a description must arrive with an empty text,
  // not a default one.
  const std::vector<Case> cases = {
      {"dropped unfulfilled", [](utils::Fulfiller<int>& f) { f = utils::Fulfiller<int>(nullptr); },
       "BaseError", "Operation was cancelled."},
      {"kj disconnection",
       [](utils::Fulfiller<int>& f) {
         f.reject(kj::Exception(kj::Exception::Type::DISCONNECTED, __FILE__, __LINE__, kj::str("peer gone")));
       },
       "DisconnectError", "peer gone"},
      {"kj failure without a description",
       [](utils::Fulfiller<int>& f) { f.reject(kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__)); },
       "BadRequestError", ""},
      {"system error unchanged",
       [](utils::Fulfiller<int>& f) { f.reject(Exception(PythonCapnpErrc::Timeout, "too late")); },
       "TimeoutError", "too late"},
      {"empty rejection, then dropped",
       [](utils::Fulfiller<int>& f) { f(ExceptionOr<int>(std::exception_ptr())); }, "BaseError",
       "Operation was cancelled."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [future, fulfiller] = startPassOn();
    onOtherThread([&c, fulfiller = std::move(fulfiller)]() mutable {
      c.settle(fulfiller);
      fulfiller = utils::Fulfiller<int>(nullptr);  // the worker lets go of it
    });
    // Running the loop raises the future's error here; it also leaves the future done, which
    // `errorOf` needs.
    EXPECT_THROW(runUntilComplete(future), py::error_already_set);
    EXPECT_EQ(errorOf(future), std::make_pair(c.pythonClass, c.text));
  }
}

TEST_F(AsyncioAwaitableTest, FulfillerSharedByCopiesSettlesOnce) {
  auto eventLoop = newLoop();
  auto [awaitable, fulfiller] = makeAwaitable<int>(eventLoop, "inner");
  auto copy = fulfiller;
  fulfiller(ExceptionOr<int>(1));
  // Both copies share one `settled` flag: the call with 1 sets it, so the call with 2 finds it set
  // and stores nothing.
  copy(ExceptionOr<int>(2));
  EXPECT_EQ(std::get<0>(awaitable.getFrame()->readValue().variant()), 1);
}

TEST_F(AsyncioAwaitableTest, ForwardingAReadFrameRaisesConsumedTwice) {
  auto frame = ResultFrame<py::object>::make("read");
  frame->setValue(py::none());
  (void)frame->readValue();
  // That a result was read is remembered by the frame, not the awaitable, so a fresh awaitable on
  // the same frame fails too.
  EXPECT_THAT(
      [&] { AsyncioAwaitable<py::object>(newLoop(), frame).forwardToFuture(); },
      ::testing::ThrowsMessage<Exception>(::testing::StrEq("Unable to consume a Coroutine more than once.")));
}

TEST_F(AsyncioAwaitableTest, MemberCoroutineAwaitsAnotherCoroutine) {
  auto eventLoop = newLoop();
  auto [awaitable, fulfiller] = makeAwaitable<int>(eventLoop, "inner");
  Scaler scaler{3};
  auto future =
      scaler.scale(eventLoop, "scale", passOn(eventLoop, "pass", std::move(awaitable))).forwardToFuture();
  // Two resumptions follow, both through the loop: "pass" wakes with 7 and completes its frame,
  // which posts the resumption of "scale", and that returns 7 * 3 = 21.
  fulfiller(ExceptionOr<int>(7));
  EXPECT_EQ(runUntilComplete(future).cast<int>(), 21);
}

TEST_F(AsyncioAwaitableTest, ClosedLoopLeavesTheCoroutineSuspendedWithAWarning) {
  // The coroutine is never resumed nor destroyed, so its frame and what it holds stay allocated.
  auto [future, fulfiller] = vornak::testing::leaksAllowed([&] { return startPassOn(); });
  // Closed after the coroutine has suspended, so that posting its resumption is what fails:
  // asyncio refuses callbacks on a closed loop, and `postDrain` logs the refusal as a warning.
  pythonLoop.attr("close")();
  fulfiller(ExceptionOr<int>(1));
  EXPECT_FALSE(future.attr("done")().cast<bool>());
  EXPECT_THAT(capture.lines(), ::testing::Contains(::testing::StartsWith(
                                   "warning|Could not post continuation on asyncio event loop. ")));
}

TEST_F(AsyncioAwaitableTest, CancelledFutureSwallowsTheLateResult) {
  auto [future, fulfiller] = startPassOn();
  // Cancels only the Python future. The coroutine knows nothing of it, is resumed as usual and
  // tries to set its result on a future that is already done.
  future.attr("cancel")();
  fulfiller(ExceptionOr<int>(1));
  // The future is done already, so there is no completion to wait for; the loop just has to run
  // the posted resumption.
  runOnce();
  EXPECT_TRUE(future.attr("cancelled")().cast<bool>());
  EXPECT_THAT(capture.lines(),
              ::testing::Contains(::testing::StartsWith("debug|PythonFuture::setResult: Caught exception")));
}

}  // namespace
}  // namespace vornak::python
