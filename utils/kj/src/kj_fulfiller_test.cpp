/*
 * Checks that a fulfiller handle passes one outcome to whatever stands behind it, first with a
 * plain recording sink and then with real KJ promises. The fixture's thread runs a KJ loop: a test
 * makes a promise and its fulfiller there, settles or drops the fulfiller, sometimes on another
 * thread, and waits for the promise on the loop. Failures are compared by KJ type and description,
 * so the texts expected here change together with the labels in `toKjException`.
 */
#include "vornak/utils/kj/kj_fulfiller.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <kj/debug.h>

#include "core/exceptions.h"
#include "logging/src/test_capture_sink.h"
#include "vornak/utils/kj/async.h"
#include "vornak/utils/kj/hopefully.h"

namespace vornak::kj_asio {
namespace {

// A sink that records how it was settled.
struct RecordingSink : utils::FulfillerImpl<int> {
  void fulfill(int&& value) override { values.push_back(value); }
  void reject(std::exception_ptr&& error) override { errors.push_back(error); }

  // Outcomes are appended, not overwritten, so a second settlement shows as a larger size.
  std::vector<int> values;
  std::vector<std::exception_ptr> errors;
};

TEST(FulfillerTest, AHandleSettlesItsSinkOnceWithAValueOrTheVeryError) {
  // Comparing two `exception_ptr`s asks whether they refer to the same exception object, so this
  // one is kept for the check below.
  const auto error = std::make_exception_ptr(std::runtime_error("failed"));
  struct Case {
    std::string name;
    ExceptionOr<int> first;
    std::size_t values;
    std::size_t errors;
  };
  const std::vector<Case> cases = {{"success", ExceptionOr<int>(3), 1, 0},
                                   {"error", ExceptionOr<int>(error), 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<RecordingSink>();
    utils::Fulfiller<int> fulfiller(sink);

    // The first call decides the outcome; the value 4 and the late error must leave both sizes as
    // they are.
    fulfiller(ExceptionOr<int>(c.first));
    fulfiller(ExceptionOr<int>(4));
    fulfiller.reject(std::logic_error("late"));

    EXPECT_EQ(sink->values.size(), c.values);
    ASSERT_EQ(sink->errors.size(), c.errors);
    if (c.errors == 1) {
      EXPECT_EQ(sink->errors[0], error);
    }
    EXPECT_EQ(sink.use_count(), 1) << "the handle still holds its sink after settling it";
  }
}

TEST(FulfillerTest, RejectStoresTheErrorAsAnObjectOfItsOwnType) {
  auto sink = std::make_shared<RecordingSink>();
  utils::Fulfiller<int> fulfiller(sink);

  fulfiller.reject(QNIOException("down"));

  ASSERT_EQ(sink->errors.size(), 1u);
  // Rethrowing shows the dynamic type: an error stored as a copy of a base class would not match.
  EXPECT_THROW(std::rethrow_exception(sink->errors[0]), QNIOException);
}

class KjFulfillerTest : public ::testing::Test {
 protected:
  // What the waiting promise failed with; fails the test if it succeeded.
  kj::Exception failureOf(kj::Promise<std::monostate>& promise) {
    try {
      promise.wait(waitScope);
    } catch (const kj::Exception& e) {
      return e;
    }
    // Non-fatal, because gtest's fatal assertions need a function that returns void; the exception
    // after it just gives the caller something to compare.
    ADD_FAILURE() << "the promise succeeded";
    return KJ_EXCEPTION(FAILED, "none");
  }

  // Declared before `waitScope`, which refers into it: members are built in this order.
  ThreadLocalExecutor<AsyncBehavior::primary> executor;
  kj::WaitScope& waitScope = executor.waitScope();
};

TEST_F(KjFulfillerTest, AValueProducedOnAnotherThreadResolvesThePromiseOnItsLoop) {
  auto [promise, fulfiller] = makePromiseAndFulfiller<int>();
  std::thread producer([f = std::move(fulfiller)]() mutable { f(ExceptionOr<int>(12)); });

  // Waiting turns this thread's loop until the value arrives, whichever thread is faster. The join
  // must still follow, since destroying a joinable `std::thread` ends the program.
  EXPECT_EQ(promise.wait(waitScope), 12);
  producer.join();
}

TEST_F(KjFulfillerTest, AHopefullyCanSettleAFulfillerAsItsContinuation) {
  auto [promise, fulfiller] = makePromiseAndFulfiller<int>();
  Hopefully<int>(ExceptionOr<int>(5)).then(std::move(fulfiller)).detach([](kj::Exception&&) {});

  EXPECT_EQ(promise.wait(waitScope), 5);
}

TEST_F(KjFulfillerTest, RejectionsReachThePromiseAsKjExceptions) {
  struct Case {
    std::string name;
    std::function<void(utils::Fulfiller<std::monostate>&)> reject;
    kj::Exception::Type type;
    std::string descriptionStart;
  };
  // The rows reach the four handlers of `toKjException`. Three expect its label in front of the
  // value; the KJ exception passes without a label and keeps DISCONNECTED.
  const std::vector<Case> cases = {
      {"system exception", [](auto& f) { f.reject(QNIOException("down")); }, kj::Exception::Type::FAILED,
       "diagnosticInfo(e) = Exception: down"},
      {"standard exception", [](auto& f) { f.reject(std::runtime_error("abc")); },
       kj::Exception::Type::FAILED, "e.what() = abc"},
      {"kj exception, type kept", [](auto& f) { f.reject(KJ_EXCEPTION(DISCONNECTED, "peer gone")); },
       kj::Exception::Type::DISCONNECTED, "peer gone"},
      {"anything else", [](auto& f) { f.reject(42); }, kj::Exception::Type::FAILED,
       "boost::current_exception_diagnostic_information() = "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [promise, fulfiller] = makePromiseAndFulfiller<std::monostate>();
    c.reject(fulfiller);

    const auto failure = failureOf(promise);
    EXPECT_EQ(failure.getType(), c.type);
    EXPECT_EQ(std::string(failure.getDescription().cStr()).substr(0, c.descriptionStart.size()),
              c.descriptionStart)
        << failure.getDescription().cStr();
  }
}

TEST_F(KjFulfillerTest, DroppingTheLastHandleUnsettledRunsOnDropOrFailsThePromise) {
  struct Case {
    std::string name;
    KjFulfiller<std::monostate>::OnDrop onDrop;
    bool succeeds;
    std::vector<std::string> logLines;
  };
  const std::string kjText = "cross-thread PromiseFulfiller was destroyed without fulfilling the promise.";
  // An on-drop function that throws does not stop the destructor: the error is logged, and the
  // promise fails as if there were no function.
  const std::vector<Case> cases = {
      {"no on-drop function", {}, false, {}},
      {"on-drop function fulfils", [](auto& f) { f.fulfill(std::monostate{}); }, true, {}},
      {"on-drop function throws",
       [](auto&) { throw std::runtime_error("cannot settle"); },
       false,
       {"debug|KJFulfiller dtor: Caught exception: cannot settle"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::testing::CaptureSink capture;
    auto paf = makePromiseAndFulfiller<std::monostate>(c.onDrop);
    // The thread does nothing but own the handle in its closure, so the last handle goes unsettled
    // and away from the loop's thread.
    std::thread([f = std::move(paf.fulfiller)] {}).join();

    if (c.succeeds) {
      EXPECT_NO_THROW(paf.promise.wait(waitScope));
    } else {
      const auto failure = failureOf(paf.promise);
      EXPECT_EQ(failure.getType(), kj::Exception::Type::FAILED);
      EXPECT_EQ(failure.getDescription(), kjText.c_str());
    }
    EXPECT_EQ(capture.lines(), c.logLines);
  }
}

}  // namespace
}  // namespace vornak::kj_asio
