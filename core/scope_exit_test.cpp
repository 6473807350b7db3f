/*
 * Counts how often a guard's action runs, and captures std::clog to read what the guard reports
 * when the action throws.
 */
#include "core/scope_exit.h"
#include "core/test_stream_capture.h"

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

namespace vornak {
namespace {


TEST(ScopeExitTest, RunsTheActionOnceWhenLeavingTheScope) {
  int runs = 0;
  {
    ScopeExit guard([&runs]() { ++runs; });
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
}

TEST(ScopeExitTest, MovedFromGuardRunsNothing) {
  int runs = 0;
  {
    ScopeExit outer([&runs]() { ++runs; });
    {
      ScopeExit inner(std::move(outer));
    }
    // The inner guard ran the action at the end of its block; the check after the outer block
    // proves that no second run follows.
    EXPECT_EQ(runs, 1);
  }
  EXPECT_EQ(runs, 1);
}

TEST(ScopeExitTest, ThrowingActionIsReportedToClogAndSwallowed) {
  testing::StreamCapture clog(std::clog);
  {
    ScopeExit guard([]() { throw std::runtime_error("cleanup failed"); });
  }
  EXPECT_EQ(clog.text(), "Exception caught in ScopeExit dtor: cleanup failed\n");
}

TEST(ScopeExitTest, ThrowingActionDuringUnwindingDoesNotTerminate) {
  testing::StreamCapture clog(std::clog);
  // An int is no std::exception, hence the generic text. If it left the destructor during
  // unwinding, std::terminate would end the test program.
  EXPECT_THROW(
      {
        ScopeExit guard([]() { throw 7; });
        throw std::logic_error("first");
      },
      std::logic_error);
  EXPECT_EQ(clog.text(), "Exception caught in ScopeExit dtor: Unknown exception.\n");
}

}  // namespace
}  // namespace vornak
