#include "core/scope_exit.h"

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

namespace vornak {
namespace {

// Captures what is written to std::clog while it lives.
class ClogCapture {
 public:
  ClogCapture() : previous_(std::clog.rdbuf(captured_.rdbuf())) {}
  ~ClogCapture() { std::clog.rdbuf(previous_); }
  std::string text() const { return captured_.str(); }

 private:
  std::ostringstream captured_;
  std::streambuf* previous_;
};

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
    EXPECT_EQ(runs, 1);
  }
  EXPECT_EQ(runs, 1);
}

TEST(ScopeExitTest, ThrowingActionIsReportedToClogAndSwallowed) {
  ClogCapture clog;
  {
    ScopeExit guard([]() { throw std::runtime_error("cleanup failed"); });
  }
  EXPECT_EQ(clog.text(), "Exception caught in ScopeExit dtor: cleanup failed\n");
}

TEST(ScopeExitTest, ThrowingActionDuringUnwindingDoesNotTerminate) {
  ClogCapture clog;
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
