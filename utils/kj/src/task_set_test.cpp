/*
 * Checks what the two task sets do with tasks that complete, fail or are still pending when the
 * set is destroyed. A failure is tested by handing a task to the set, waiting on `onEmpty` and
 * comparing the captured lines, which read `severity|text`. The event loop moves only during such
 * a wait, so no task is logged before it. The terminating set ends the process, so its failures
 * run in child processes.
 */
#include "vornak/utils/kj/task_set.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kj/debug.h>
#include <boost/log/utility/setup/console.hpp>

#include "core/exception.h"
#include "logging/src/test_capture_sink.h"
#include "vornak/utils/kj/async.h"

namespace vornak::kj_asio {
namespace {

using logging::Severity;

class TaskSetTest : public ::testing::Test {
 protected:
  ThreadLocalExecutor<AsyncBehavior::primary> executor;
  kj::WaitScope& waitScope = executor.waitScope();
  logging::testing::CaptureSink capture;
};

TEST_F(TaskSetTest, AFailedTaskIsLoggedWithItsDescriptionAndTheSetCarriesOn) {
  struct Case {
    std::string name;
    std::function<void(LoggingTaskSet&)> fire;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"task that completes",
       [](LoggingTaskSet& set) {
         set.fireAndForget(kj::Promise<void>(kj::READY_NOW), "quiet task", Severity::error);
       },
       {}},
      {"kj failure at the given severity",
       [](LoggingTaskSet& set) {
         set.fireAndForget(kj::Promise<void>(KJ_EXCEPTION(FAILED, "boom")), "disposal of 1.2.3.4 connection",
                           Severity::warning);
       },
       {"warning|An exception occurred when executing disposal of 1.2.3.4 connection: boom"}},
      {"no description given",
       [](LoggingTaskSet& set) { set.fireAndForget(kj::Promise<void>(KJ_EXCEPTION(FAILED, "boom"))); },
       {"error|An exception occurred when executing an unknown task: boom"}},
      {"kj failure without description",
       [](LoggingTaskSet& set) {
         set.fireAndForget(kj::Promise<void>(kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__)),
                           "silent task", Severity::error);
       },
       {"error|An exception occurred when executing silent task: "}},
      {"error value of a Hopefully, with its diagnostic text",
       [](LoggingTaskSet& set) {
         // The failure is a value inside the Hopefully, not a rejected promise, so its text comes
         // from `diagnosticInfo`, which puts the type name before the message.
         set.fireAndForget(Hopefully<void>(wrapException(Exception("no answer"))), "connect",
                           Severity::debug);
       },
       {"debug|An exception occurred when executing connect: Exception: no answer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::testing::CaptureSink lines;
    LoggingTaskSet set;
    c.fire(set);
    // The loop has not turned since the case fired, so both tasks run during the wait below.
    // `onEmpty` resolves once both are gone, and the follow-up must add no line.
    set.fireAndForget(kj::Promise<void>(kj::READY_NOW), "follow-up", Severity::error);
    set.onEmpty().wait(waitScope);
    EXPECT_EQ(lines.lines(), c.lines);
  }
}

TEST_F(TaskSetTest, IsEmptyWhenNewAndAgainAfterTheLastTaskEnds) {
  LoggingTaskSet set;
  EXPECT_TRUE(set.isEmpty());

  auto paf = kj::newPromiseAndFulfiller<void>();
  set.fireAndForget(kj::mv(paf.promise), "pending", Severity::error);
  EXPECT_FALSE(set.isEmpty());

  paf.fulfiller->fulfill();
  // Fulfilling only queues the task's continuation; the set lets go of the task when the loop
  // runs, hence the wait.
  set.onEmpty().wait(waitScope);
  EXPECT_TRUE(set.isEmpty());
}

TEST_F(TaskSetTest, DestroyingASetCancelsItsPendingTasksSilently) {
  bool cancelled = false;
  {
    LoggingTaskSet set;
    // The promise never resolves, so the deferred function can run only when the set destroys it
    // at the closing brace.
    set.fireAndForget(
        kj::Promise<void>(kj::NEVER_DONE).attach(kj::defer([&cancelled] { cancelled = true; })));
  }
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(TaskSetTest, AKjRejectionOfAHopefullyTaskIsLoggedAndTheLoopGoesOn) {
  LoggingTaskSet set;
  // Here the promise itself is rejected and yields no error value. The expected line has no type
  // name before `underneath`, which shows that the path for plain promises logged it.
  set.fireAndForget(Hopefully<void>(kj::Promise<ExceptionOr<void>>(KJ_EXCEPTION(DISCONNECTED, "underneath"))),
                    "task", Severity::error);
  set.onEmpty().wait(waitScope);

  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"error|An exception occurred when executing task: underneath"});
  EXPECT_EQ(kj::evalLater([] { return 1; }).wait(waitScope), 1);
}

// The child process of a death test writes its log lines to standard error, where the parent sees
// them.
void logToStandardError() {
  boost::log::add_console_log(std::cerr, boost::log::keywords::format = "%Message%");
  boost::log::core::get()->set_logging_enabled(true);
}

TEST(TerminatingTaskSetDeathTest, AnyFailureIsLoggedAsFatalAndEndsTheProcess) {
  // This style runs the test program afresh in the child, so each block below sets up its own
  // logging.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The failure reaches the handler during the wait, which never returns. The `.*` covers what
  // `kj::str` puts before the description, such as the exception's type.
  EXPECT_DEATH(
      {
        logToStandardError();
        ThreadLocalExecutor<AsyncBehavior::primary> executor;
        TerminatingTaskSet set("accept loop of the test server");
        set.add(kj::Promise<void>(KJ_EXCEPTION(FAILED, "lost the socket")));
        set.onEmpty().wait(executor.waitScope());
      },
      "Unhandled exception thrown by the accept loop of the test server\\. .*lost the socket");
  EXPECT_DEATH(
      {
        logToStandardError();
        TerminatingErrorHandler("worker").doHandleException(std::make_exception_ptr(Exception("broken")));
      },
      "Unhandled exception thrown by the worker\\. Exception: broken");
}

}  // namespace
}  // namespace vornak::kj_asio
