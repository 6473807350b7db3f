/*
 * Checks what the two logging helpers write, through a sink that keeps each record as a
 * "severity|message" line and, where no sink is installed, through captured standard error. The
 * cases include null arguments and a logging system that itself throws.
 */
#include "logging/src/exception_logging.h"

#include "core/test_stream_capture.h"
#include "logging/src/logger.h"
#include "logging/src/test_capture_sink.h"

#include <gtest/gtest.h>

#include <iostream>
#include <stdexcept>

namespace vornak::detail {
namespace {

using logging::Severity;
using logging::testing::CaptureSink;

TEST(LogExceptionNoexcept, LogsWithAndWithoutContext) {
  struct Case {
    std::exception_ptr error;
    const char* context;
    std::vector<std::string> expected;
  };
  const auto abc = std::make_exception_ptr(std::runtime_error("abc"));
  const Case cases[] = {
      {abc, nullptr, {"debug|Caught exception: abc"}},
      {abc, "DestructorCatcher dtor", {"debug|DestructorCatcher dtor: Caught exception: abc"}},
      {nullptr, "DestructorCatcher dtor", {}},
  };
  for (const auto& c : cases) {
    // A fresh sink for each case, so the lines compared are that case's alone.
    CaptureSink capture;
    logExceptionNoexcept(Severity::debug, c.error, c.context, true);
    EXPECT_EQ(capture.lines(), c.expected) << (c.context ? c.context : "(null)");
  }
}

TEST(LogExceptionNoexcept, ReturnsNormallyWhenLoggingThrows) {
  CaptureSink capture;
  // The filter runs inside the log call, so its exception rises into logExceptionNoexcept and is
  // dropped there, and the record is lost with it.
  capture.sink().set_filter(
      [](const boost::log::attribute_value_set&) -> bool { throw std::runtime_error("filter broke"); });
  EXPECT_NO_THROW(
      logExceptionNoexcept(Severity::error, std::make_exception_ptr(std::runtime_error("x")), "ctx", false));
  EXPECT_EQ(capture.text(), "");
}

TEST(LogExceptionNoexcept, PrintsToStandardErrorBeforeLoggingIsSetUp) {
  testing::StreamCapture captured(std::cerr);
  logExceptionNoexcept(Severity::warning, std::make_exception_ptr(std::runtime_error("abc")), nullptr, true);
  EXPECT_EQ(captured.text(), "Caught exception: abc\n");
}

TEST(LogMessage, WritesAtDebugOnlyWhenDebugPasses) {
  CaptureSink capture;
  // The filter asks for the console level anew at each record. The first message is dropped while
  // that level is above debug, and the second passes once it has been lowered.
  capture.sink().set_filter([](const boost::log::attribute_value_set& values) {
    return *boost::log::extract<Severity>("Severity", values) >= logging::getLogLevelConsole();
  });
  logMessage("hidden");
  logging::setLogLevelConsole(Severity::debug);
  logMessage("shown");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"debug|shown"});
}

}  // namespace
}  // namespace vornak::detail
