/*
 * Pins down both ways of limiting time: preciseTimeoutAfter, which races a promise against a
 * timer, and PreciseDeadline, which is polled. Results are compared by exception type and exact
 * message, so a change of wording fails here too. The promise tests share a fixture whose event
 * loop runs only inside wait().
 */
#include "vornak/utils/kj/precise_timeout.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kj/debug.h>

#include "core/exceptions.h"
#include "core/test_error_message.h"
#include "vornak/utils/kj/async.h"

namespace vornak {
namespace {

using namespace std::chrono_literals;
using kj_asio::Hopefully;
using testing::errorMessage;

class PreciseTimeoutTest : public ::testing::Test {
 protected:
  kj_asio::ThreadLocalExecutor<kj_asio::AsyncBehavior::primary> executor;
  // Both references point into the executor, so it has to be declared before them: members are
  // initialised in declaration order.
  kj::WaitScope& waitScope = executor.waitScope();
  kj::Timer& timer = executor.ioProvider().timer();
};

TEST(TimeoutErrorTest, TheLimitIsWrittenInMillisecondsBelowOneSecondAndInSecondsAbove) {
  struct Case {
    std::chrono::milliseconds limit;
    std::string text;
  };
  // 999ms and 1000ms straddle the change of unit; 1500ms shows that the fraction is kept, as
  // "1.5s".
  for (const auto& c : {Case{999ms, "999ms"}, Case{1000ms, "1s"}, Case{1500ms, "1.5s"}, Case{5000ms, "5s"}}) {
    EXPECT_EQ(
        errorMessage<QNTimeoutException>(detail::timeoutError(c.limit, "connection to the data-server")),
        "Execution of connection to the data-server took longer than " + c.text + ".");
  }
}

TEST_F(PreciseTimeoutTest, WorkStillRunningAtTheDeadlineIsCancelledWithATimeoutError) {
  bool cancelled = false;
  // This promise can end only by being destroyed, which runs the attached deferred action and sets
  // the flag. The flag is declared first because the action holds a reference to it.
  Hopefully<int> work =
      kj::Promise<ExceptionOr<int>>(kj::NEVER_DONE).attach(kj::defer([&cancelled] { cancelled = true; }));

  auto result =
      preciseTimeoutAfter(timer, 20ms, std::move(work), "connection to host:1").promise().wait(waitScope);

  EXPECT_EQ(errorMessage<QNTimeoutException>(std::move(result)),
            "Execution of connection to host:1 took longer than 20ms.");
  // The error alone would not show that the work was dropped rather than left running.
  EXPECT_TRUE(cancelled);
}

TEST_F(PreciseTimeoutTest, WorkThatEndsFirstKeepsItsOwnResult) {
  auto value =
      preciseTimeoutAfter(timer, 10s, Hopefully<int>(ExceptionOr<int>(3)), "work").promise().wait(waitScope);
  EXPECT_EQ(std::move(value).unwrap(), 3);

  // An error carried as a value counts as a finished result, so it passes through with its own
  // type and text.
  auto failed =
      preciseTimeoutAfter(timer, 10s, Hopefully<int>(wrapException(QNIOException("refused"))), "work")
          .promise()
          .wait(waitScope);
  EXPECT_EQ(errorMessage<QNIOException>(std::move(failed)), "refused");
}

TEST_F(PreciseTimeoutTest, AKjRejectionOfTheWorkIsReportedAsTheTimeoutError) {
  // Here the promise itself is rejected, instead of delivering an error as its value. The text
  // "gone" is lost and the timeout message appears, though 10s have not passed.
  Hopefully<int> work = kj::Promise<ExceptionOr<int>>(KJ_EXCEPTION(DISCONNECTED, "gone"));
  auto result = preciseTimeoutAfter(timer, 10s, std::move(work), "work").promise().wait(waitScope);
  EXPECT_EQ(errorMessage<QNTimeoutException>(std::move(result)), "Execution of work took longer than 10s.");
}

TEST_F(PreciseTimeoutTest, LimitsThatCannotBeCountedInNanosecondsAreRefused) {
  // One step below the range, one step above it, and the largest value the type holds, which would
  // overflow if converted to nanoseconds.
  for (auto limit : {-1ms, detail::maxTimeout + 1ms, std::chrono::milliseconds::max()}) {
    SCOPED_TRACE(limit.count());
    auto result =
        preciseTimeoutAfter(timer, limit, Hopefully<int>(ExceptionOr<int>(1)), "connection to host:1")
            .promise()
            .wait(waitScope);
    try {
      std::move(result).unwrap();
      // Reached only if unwrap() did not throw.
      ADD_FAILURE() << "the limit was accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.code(), make_error_code(QN_ERROR_INVALID_ARGUMENT));
      EXPECT_EQ(std::string(e.what()), "Invalid time limit of " + std::to_string(limit.count()) +
                                           " ms for connection to host:1: expected 0 to 4611686018427 ms.");
    }
  }
}

TEST(PreciseDeadlineTest, ACheckPassesBeforeTheDeadlineAndFailsWithTheTimeoutErrorOnceItIsReached) {
  auto distant = PreciseDeadline::after(10s, "connection to host:1");
  // std::get<0> selects the deadline itself; had after() returned an error, it would throw and
  // fail this expectation.
  EXPECT_NO_THROW(std::get<0>(distant.variant()).check().unwrap());

  // A limit of nothing is reached the moment it is taken: no sleep needed.
  auto reached = PreciseDeadline::after(0ms, "connection to host:1");
  EXPECT_EQ(errorMessage<QNTimeoutException>(std::get<0>(reached.variant()).check()),
            "Execution of connection to host:1 took longer than 0ms.");
}

}  // namespace
}  // namespace vornak
