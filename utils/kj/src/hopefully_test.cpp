/*
 * Exercises coroutines and promise chains whose failures travel as values, an `ExceptionOr`
 * holding either a result or an exception pointer. Most tests build such a computation, wait for
 * it on the fixture's loop and then look inside the result. They keep two ways of failing apart:
 * an error stored in the result, and a rejection of the KJ promise that carries it. Comparing
 * exception pointers checks that the very same exception object came through, while comparing
 * messages is used where the code under test creates the exception. The last test covers the guard
 * around a destructor that throws.
 */
#include "vornak/utils/kj/hopefully.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kj/debug.h>

#include "core/exception.h"
#include "logging/src/test_capture_sink.h"
#include "vornak/utils/kj/async.h"

namespace vornak::kj_asio {
namespace {

using Executor = ThreadLocalExecutor<AsyncBehavior::primary>;

// The exception pointer of an error result; fails the test on success.
template <typename T>
std::exception_ptr errorOf(const ExceptionOr<T>& result) {
  // Index 0 holds the value and index 1 the exception pointer.
  if (result.variant().index() != 1) {
    ADD_FAILURE() << "expected an error";
    return nullptr;
  }
  return std::get<1>(result.variant());
}

std::string messageOf(const std::exception_ptr& error) {
  // An exception pointer can be examined only by rethrowing it. The KJ handler stands first
  // because an exception thrown by KJ can also be caught as `std::exception`, and its `what()`
  // says more than the bare description.
  try {
    std::rethrow_exception(error);
  } catch (const kj::Exception& e) {
    return e.getDescription().cStr();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "<other>";
  }
}

// Not a coroutine: it wraps an error that already exists, so the awaiting side meets a result that
// is ready.
Hopefully<int> failWith(std::exception_ptr error) {
  return ExceptionOr<int>(error);
}

Hopefully<int> rejectedKjAwait(kj::Promise<int> promise, bool& reachedEnd) {
  int value = co_await promise;
  reachedEnd = true;
  co_return value;
}

Hopefully<int> awaitHopefully(Hopefully<int> inner, bool& reachedEnd) {
  // An error in `inner` ends the coroutine here, which is why the flag is set only after this
  // line.
  int value = co_await inner;
  reachedEnd = true;
  // Adding 1 shows that the value passed through this body: 41 comes out as 42.
  co_return value + 1;
}

class HopefullyTest : public ::testing::Test {
 protected:
  Executor executor;
  kj::WaitScope& waitScope = executor.waitScope();
};

TEST_F(HopefullyTest, CoroutineResultsCoverReturnThrowAndReturnedError) {
  const auto ownError = std::make_exception_ptr(Exception("own failure"));
  struct Case {
    std::string name;
    std::function<Hopefully<int>()> body;
    std::optional<int> value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"returns a value", []() -> Hopefully<int> { co_return 7; }, 7, ""},
      {"throws its own exception before any await",
       []() -> Hopefully<int> {
         throw Exception("thrown early");
         // Never reached, but it makes the lambda a coroutine. Without it the exception would
         // leave the call itself instead of ending up in the result.
         co_return 0;
       },
       std::nullopt, "thrown early"},
      {"throws a standard exception after an await",
       []() -> Hopefully<int> {
         // Suspends first, so the exception is thrown when the event loop resumes the coroutine
         // and not during the initial call.
         co_await kj::evalLater([] {});
         throw std::runtime_error("late");
       },
       std::nullopt, "late"},
      {"throws a kj exception",
       []() -> Hopefully<int> {
         co_await kj::evalLater([] {});
         kj::throwFatalException(KJ_EXCEPTION(OVERLOADED, "busy"));
       },
       std::nullopt, "busy"},
      {"returns an error value", [ownError]() -> Hopefully<int> { co_return ExceptionOr<int>(ownError); },
       std::nullopt, "own failure"},
      {"returns a wrapped exception",
       []() -> Hopefully<int> { co_return wrapException(std::logic_error("wrapped")); }, std::nullopt,
       "wrapped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `wait` returns errors of the body as a value and so needs no `try` here. A coroutine lambda
    // reads its captures from the closure, so `cases` must outlive the wait.
    ExceptionOr<int> result = c.body().promise().wait(waitScope);
    if (c.value) {
      ASSERT_EQ(result.variant().index(), 0u);
      EXPECT_EQ(std::get<0>(result.variant()), *c.value);
    } else {
      EXPECT_EQ(messageOf(errorOf(result)), c.message);
    }
  }
}

TEST_F(HopefullyTest, AwaitingAFailedHopefullyEndsTheCoroutineWithTheSameExceptionObject) {
  const auto error = std::make_exception_ptr(Exception("inner"));
  bool reachedEnd = false;

  auto result = awaitHopefully(failWith(error), reachedEnd).promise().wait(waitScope);

  // Equal pointers mean the same exception object, not merely one with the same message.
  EXPECT_EQ(errorOf(result), error);
  EXPECT_FALSE(reachedEnd);
}

TEST_F(HopefullyTest, AwaitingASuccessfulHopefullyYieldsItsValue) {
  bool reachedEnd = false;
  auto result = awaitHopefully(Hopefully<int>(ExceptionOr<int>(41)), reachedEnd).promise().wait(waitScope);

  EXPECT_TRUE(reachedEnd);
  EXPECT_EQ(std::move(result).unwrap(), 42);
}

TEST_F(HopefullyTest, AwaitingARejectedKjPromiseKeepsTheKjExceptionAndItsType) {
  bool reachedEnd = false;
  auto result = rejectedKjAwait(kj::Promise<int>(KJ_EXCEPTION(DISCONNECTED, "peer gone")), reachedEnd)
                    .promise()
                    .wait(waitScope);

  EXPECT_FALSE(reachedEnd);
  try {
    std::rethrow_exception(errorOf(result));
  } catch (const kj::Exception& e) {
    EXPECT_EQ(e.getType(), kj::Exception::Type::DISCONNECTED);
    EXPECT_EQ(e.getDescription(), "peer gone");
  } catch (...) {
    ADD_FAILURE() << "not a kj::Exception";
  }
}

TEST_F(HopefullyTest, AKjRejectionCaughtInTheBodyLetsTheCoroutineGoOn) {
  auto body = []() -> Hopefully<std::string> {
    try {
      // The rejection is raised at the `co_await` as an ordinary C++ exception, so the body can
      // catch it and still return a value.
      co_await kj::Promise<void>(KJ_EXCEPTION(UNIMPLEMENTED, "no such method"));
    } catch (const kj::Exception& e) {
      co_return std::string("recovered from ") + e.getDescription().cStr();
    }
    co_return std::string("not reached");
  };
  EXPECT_EQ(body().promise().wait(waitScope).unwrap(), "recovered from no such method");
}

TEST_F(HopefullyTest, DroppingASuspendedCoroutineDestroysItsLocals) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  // The fulfiller stays in `paf` until the test ends; destroying it earlier would reject the gate
  // and resume the coroutine.
  auto paf = kj::newPromiseAndFulfiller<void>();
  {
    auto body = [](std::shared_ptr<int> held, kj::Promise<void> gate) -> Hopefully<void> { co_await gate; };
    // The only strong reference moves into the coroutine's parameter, so `watch` expires exactly
    // when the suspended frame is destroyed.
    auto pending = body(std::move(alive), std::move(paf.promise));
    EXPECT_FALSE(pending.promise().poll(waitScope));
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST_F(HopefullyTest, IfOkCallsTheFunctionOnlyOnSuccessAndCapturesWhatItThrows) {
  const auto error = std::make_exception_ptr(Exception("step failed"));
  struct Case {
    std::string name;
    ExceptionOr<int> input;
    bool throws;
    bool expectCalled;
    std::string expected;  // value text, or the error's message
  };
  std::vector<Case> cases;
  cases.push_back({"success", ExceptionOr<int>(2), false, true, "4"});
  cases.push_back({"error passes through", ExceptionOr<int>(error), false, false, "step failed"});
  cases.push_back({"function throws", ExceptionOr<int>(2), true, true, "doubling failed"});
  // Not const, because each case's input is moved into its promise.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool called = false;
    // The step turns an int into a string, 2 into "4", so an error has to pass from one result
    // type to another. `called` is checked separately, as the result alone does not show whether
    // the function ran.
    auto step =
        kj::Promise<ExceptionOr<int>>(std::move(c.input)).then(ifOk([&called, throws = c.throws](int v) {
          called = true;
          if (throws) {
            throw std::runtime_error("doubling failed");
          }
          return std::to_string(v * 2);
        }));
    ExceptionOr<std::string> result = step.wait(waitScope);
    EXPECT_EQ(called, c.expectCalled);
    if (result.variant().index() == 0) {
      EXPECT_EQ(std::get<0>(result.variant()), c.expected);
    } else {
      EXPECT_EQ(messageOf(errorOf(result)), c.expected);
    }
  }
}

TEST_F(HopefullyTest, IfOkOnAnErrorKeepsTheSameExceptionPointer) {
  const auto error = std::make_exception_ptr(Exception("kept"));
  auto result =
      kj::Promise<ExceptionOr<void>>(ExceptionOr<void>(error)).then(ifOk([]() { return 1; })).wait(waitScope);
  EXPECT_EQ(errorOf(result), error);
}

TEST_F(HopefullyTest, DoReturnYieldsTheBufferAfterSuccessAndDropsItAfterAnError) {
  // Makes a new array for each use, since `doReturn` takes over the one it is given.
  auto buffer = [] { return kj::heapArray<unsigned char>({1, 2, 3}); };

  auto filled = kj::Promise<ExceptionOr<void>>(ok()).then(doReturn(buffer())).wait(waitScope);
  EXPECT_EQ(std::move(filled).unwrap().size(), 3u);

  const auto error = std::make_exception_ptr(Exception("read failed"));
  auto failed =
      kj::Promise<ExceptionOr<void>>(ExceptionOr<void>(error)).then(doReturn(buffer())).wait(waitScope);
  EXPECT_EQ(errorOf(failed), error);
}

TEST_F(HopefullyTest, CatchHandsOnlyErrorsToTheHandlerAsTheSystemException) {
  int handled = 0;
  auto handler = [&handled](Exception&& e) {
    ++handled;
    // The handler receives an `Exception` even though a `std::runtime_error` was wrapped, and the
    // prefix in the text comes from that conversion.
    EXPECT_STREQ(e.what(), "std::exception occurred: broken");
  };

  Hopefully<void>(ok()).catch_(handler).wait(waitScope);
  EXPECT_EQ(handled, 0);

  Hopefully<void>(wrapException(std::runtime_error("broken"))).catch_(handler).wait(waitScope);
  EXPECT_EQ(handled, 1);
}

TEST_F(HopefullyTest, CatchLetsAKjRejectionOfTheUnderlyingPromisePass) {
  bool handled = false;
  // Here the outer promise itself is rejected and no `ExceptionOr` ever arrives, so there is no
  // stored error for `catch_` to hand over and the rejection surfaces from `wait`.
  auto rejected = Hopefully<void>(kj::Promise<ExceptionOr<void>>(KJ_EXCEPTION(FAILED, "underneath")))
                      .catch_([&handled](Exception&&) { handled = true; });
  EXPECT_THROW(rejected.wait(waitScope), kj::Exception);
  EXPECT_FALSE(handled);
}

// A value whose destruction throws, to see what the guard does with it.
struct ThrowsOnDestruction {
  // Destructors are noexcept by default, and without `noexcept(false)` the throw would end the
  // process before the guard could catch it.
  ~ThrowsOnDestruction() noexcept(false) { throw std::runtime_error("destruction failed"); }
};

TEST(DestructorCatcherTest, ThrowingDestructionIsLoggedOnceAndTheOwnerFinishesItsDestruction) {
  logging::testing::CaptureSink capture;
  auto sibling = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sibling;
  {
    // The guard is built directly in the member, with no temporary, so one throwing object exists
    // and one line is logged.
    struct Owner {
      std::shared_ptr<int> sibling;  // destroyed after the guard
      utils::DestructorCatcher<ThrowsOnDestruction> guarded;
    } owner{std::move(sibling), utils::DestructorCatcher<ThrowsOnDestruction>()};
  }
  // The owner held the last reference, so this holds only if its destruction went on past the
  // throwing member.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"debug|DestructorCatcher dtor: Caught exception: destruction failed"});
}

}  // namespace
}  // namespace vornak::kj_asio
