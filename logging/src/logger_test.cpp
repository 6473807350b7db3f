/*
 * Runs log statements and the helpers around them, then compares what arrives with exact text.
 * Output is gathered in two places: a `CaptureSink` holds the records the core hands out, and a
 * `StreamCapture` holds what is written to std::cerr or std::clog. Levels and the record counter
 * are shared by the whole process, so the tests for disabled logging put the console level back
 * after their cases, and the thread naming test works on a thread of its own. The exit tests end
 * the process, so they run in child processes of which only the exit code is checked.
 */
#include "logging/src/logger.h"

#include "core/exception.h"
#include "core/test_stream_capture.h"
#include "logging/src/log_setup.h"
#include "logging/src/test_capture_sink.h"

#include <gtest/gtest.h>
#include <boost/log/attributes/value_extraction.hpp>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace vornak::logging {
namespace {

using testing::CaptureSink;
using vornak::testing::StreamCapture;

// Counts how often it is turned into text, by fmt or by a stream.
struct Probe {
  // Points to a counter owned by the test, so that a const probe, or a copy of one, still counts
  // in the same place. The counter must outlive the probe.
  int* conversions;
};
std::ostream& operator<<(std::ostream& out, const Probe& probe) {
  ++*probe.conversions;
  return out << "probe";
}

}  // namespace
}  // namespace vornak::logging

// A specialisation of `fmt::formatter` cannot be declared inside `vornak::logging`, which is why
// that namespace is closed above and reopened below. It has to come before the first statement
// that formats a `Probe`. Parsing of the format specification is inherited from the string_view
// formatter.
template <>
struct fmt::formatter<vornak::logging::Probe> : fmt::formatter<std::string_view> {
  auto format(const vornak::logging::Probe& probe, fmt::format_context& ctx) const {
    ++*probe.conversions;
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};

namespace vornak::logging {
namespace {

// The four level settings side by side, so one comparison shows both the level that changed and
// those that must not have.
struct Levels {
  Severity general, console, file, syslog;
  bool operator==(const Levels&) const = default;
};
// Makes four separate reads, each under its own lock, so the result is a consistent snapshot only
// while no other thread sets levels.
Levels currentLevels() {
  return {getLogLevel(), getLogLevel(LogSink::console), getLogLevel(LogSink::file),
          getLogLevel(LogSink::syslog)};
}
// Lets gtest print a failed comparison readably, for example "status/status/status/warning" in the
// order general, console, file, syslog.
std::ostream& operator<<(std::ostream& out, const Levels& l) {
  return out << l.general << '/' << l.console << '/' << l.file << '/' << l.syslog;
}

// Sets no level itself, so it relies on starting with levels that nothing has changed yet.
TEST(LogLevels, StartAtStatusWithSyslogAtWarning) {
  EXPECT_EQ(currentLevels(),
            (Levels{Severity::status, Severity::status, Severity::status, Severity::warning}));
  EXPECT_EQ(getLogLevelConsole(), Severity::status);
  EXPECT_EQ(getLogLevelFile(), Severity::status);
}

TEST(LogLevels, EachSinkSettingChangesOnlyItsOwnLevels) {
  struct Case {
    LogSink sink;
    Levels expected;
  };
  const auto d = Severity::debug;
  const auto s = Severity::status;
  // Each row gives the state after one change to debug from the same start. `console` moves only
  // the second value, and the unknown sink 7 leaves all four as they were.
  const Case cases[] = {
      {LogSink::all, {d, d, d, d}},
      {LogSink::console, {s, d, s, Severity::warning}},
      {LogSink::file, {s, s, d, Severity::warning}},
      {LogSink::syslog, {s, s, s, d}},
      {static_cast<LogSink>(7), {s, s, s, Severity::warning}},
  };
  for (const auto& c : cases) {
    setLogLevel(Severity::status, LogSink::all);
    // Has to follow the setting of `all`, which moves the syslog level too; the other order would
    // start each case with syslog at status instead of warning.
    setLogLevel(Severity::warning, LogSink::syslog);
    setLogLevel(d, c.sink);
    EXPECT_EQ(currentLevels(), c.expected) << "sink " << static_cast<int>(c.sink);
  }
  // Two different levels are used so that a setter writing to the wrong sink would show.
  setLogLevelConsole(Severity::error);
  setLogLevelFile(Severity::fatal);
  EXPECT_EQ(getLogLevelConsole(), Severity::error);
  EXPECT_EQ(getLogLevelFile(), Severity::fatal);
}

TEST(LogLevels, ReadingTheLevelOfAllOrAnUnknownSinkRaises) {
  const std::pair<LogSink, std::string> cases[] = {
      {LogSink::all, "getLogLevel for sink=all is not supported."},
      {static_cast<LogSink>(7), "getLogLevel for sink=7 is not supported."},
  };
  for (const auto& [sink, message] : cases) {
    try {
      getLogLevel(sink);
      // Reached only when the getter returns, so a missing exception fails the test instead of
      // passing unnoticed.
      ADD_FAILURE() << "no exception for " << message;
    } catch (const vornak::Exception& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(ScopedLogLevelChange, SetsTheGeneralLevelForItsLifetimeOnly) {
  CaptureSink capture;
  // The filter reads the console level anew for every record, so each statement below takes the
  // level lock in shared mode on this same thread. The extracted value can be dereferenced
  // unchecked because `QnLogger` gives every record a severity.
  capture.sink().set_filter([](const boost::log::attribute_value_set& values) {
    return static_cast<int>(*boost::log::extract<Severity>("Severity", values)) >=
           static_cast<int>(getLogLevelConsole());
  });
  {
    // The inner scope matters: the setter at the end of the test needs the lock exclusively and
    // would wait for good if `change` were still alive on this thread.
    ScopedLogLevelChange change(Severity::trace);
    EXPECT_EQ(getLogLevel(), Severity::trace);
    // Filters read the levels under the shared lock while the change holds the upgrade lock.
    detail::LogRecord(Severity::status) << "inside";
    // Dropped although the general level is now trace: info is 2 and the console level is status,
    // 3, and only the latter is consulted by the filter.
    detail::LogRecord(Severity::info) << "below the console level";
  }
  EXPECT_EQ(getLogLevel(), Severity::status);
  EXPECT_EQ(getLogLevelConsole(), Severity::status);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"status|inside"});
  setLogLevel(Severity::error, LogSink::all);  // the lock is free again
  EXPECT_EQ(getLogLevel(), Severity::error);
}

// The first record is refused by the sink's filter, and the probe must stay unconverted through
// both the formatting constructor and the later `<<`. The second is accepted and shows that the
// counter does work.
TEST(LogRecord, FilteredStatementsNeitherFormatNorStream) {
  CaptureSink capture;
  capture.sink().set_filter([](const boost::log::attribute_value_set& values) {
    return *boost::log::extract<Severity>("Severity", values) >= Severity::status;
  });
  int conversions = 0;
  const Probe probe{&conversions};
  {
    detail::LogRecord record(Severity::trace, "{} {}", probe, std::string("x"));
    EXPECT_FALSE(record.isOpen());
    record << probe;
  }
  EXPECT_EQ(conversions, 0);
  // The temporary is destroyed at the end of this statement, so the record has been pushed before
  // the checks below. The probe is converted twice, once by fmt in the constructor and once by the
  // stream operator.
  detail::LogRecord(Severity::warning, "value {} and {}", probe, 7u) << " then " << probe << ' ' << 42ULL;
  EXPECT_EQ(conversions, 2);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"warning|value probe and 7 then probe 42"});
}

// Standard error stands in for the console until logging is set up, for what the process could not
// do; the status lines of every operation stay unseen there.
TEST(LogRecord, WhileLoggingIsDisabledRecordsFromWarningOnGoToStandardErrorOneLineEach) {
  // The precondition of all the cases: no `CaptureSink` is made here, so the core must still be
  // disabled.
  EXPECT_FALSE(getLogger()->get_logging_enabled());
  // `shown` drives three checks per case: whether the record is open, what text appears and how
  // many conversions were made.
  struct Case {
    Severity console;
    Severity severity;
    bool shown;
  };
  const Case cases[] = {
      {Severity::status, Severity::fatal, true},
      {Severity::status, Severity::error, true},
      {Severity::status, Severity::warning, true},
      {Severity::status, Severity::status, false},
      {Severity::status, Severity::debug, false},
      // A console level below warning brings no status line to standard error; one above holds
      // warnings back there too.
      {Severity::trace, Severity::info, false},
      {Severity::error, Severity::warning, false},
      {Severity::error, Severity::error, true},
  };
  // The console level is shared by the process, so it is saved here and restored after the loop.
  const Severity console = getLogLevelConsole();
  for (const auto& c : cases) {
    setLogLevelConsole(c.console);
    int conversions = 0;
    const Probe probe{&conversions};
    // Made anew for each case, so the text compared belongs to that case alone.
    StreamCapture err(std::cerr);
    StreamCapture clog(std::clog);
    {
      detail::LogRecord record(c.severity, "formatted {}", probe);
      EXPECT_EQ(record.isOpen(), c.shown);
    }
    detail::LogRecord(c.severity) << "streamed " << probe << ' ' << 2;
    // Two records are made per case, one formatted and one streamed. When shown, each ends with
    // its own newline, which the record's destructor adds.
    EXPECT_EQ(err.text(), c.shown ? "formatted probe\nstreamed probe 2\n" : "")
        << c.severity << " at console level " << c.console;
    // One conversion per record makes 2; a record that is not shown must cost none.
    EXPECT_EQ(conversions, c.shown ? 2 : 0);
    EXPECT_EQ(clog.text(), "");
  }
  setLogLevelConsole(console);
}

TEST(LogRecord, AFormatErrorPropagatesAndDropsTheRecord) {
  CaptureSink capture;
  // `fmt::runtime` puts off the check of the format string to run time; "{:d}" does not fit a text
  // argument and would otherwise be rejected at compile time. The constructor throws, so no
  // destructor runs and nothing is pushed.
  EXPECT_THROW(detail::LogRecord(Severity::error, fmt::runtime("{:d}"), "text"), fmt::format_error);
  EXPECT_EQ(capture.text(), "");
}

TEST(LogRecord, AFailingSinkIsReportedOnClogAndNotThrown) {
  // The formatter throws while the record is being pushed, which happens inside the destructor of
  // `LogRecord`. The message must therefore come out on std::clog, and the caller must notice
  // nothing.
  CaptureSink capture([](const boost::log::record_view&, boost::log::formatting_ostream&) {
    throw std::runtime_error("sink broke");
  });
  StreamCapture clog(std::clog);
  EXPECT_NO_THROW(detail::LogRecord(Severity::error) << "lost");
  EXPECT_EQ(clog.text(), "Exception caught in LogRecord dtor: sink broke\n");
}

TEST(LogRecord, CountsRecordsFromZero) {
  // A name the core already has keeps its attribute, so this call does not restart an existing
  // counter. The expected 0 and 1 hold only if no earlier record has used the counter.
  detail::addLoggerAttributes();
  CaptureSink capture([](const boost::log::record_view& record, boost::log::formatting_ostream& out) {
    out << *boost::log::extract<unsigned int>("count", record);
  });
  detail::LogRecord(Severity::info) << "a";
  detail::LogRecord(Severity::info) << "b";
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"0", "1"}));
}

TEST(LogRecord, AThreadKeepsItsFirstLoggingName) {
  CaptureSink capture([](const boost::log::record_view& record, boost::log::formatting_ostream& out) {
    // The extracted value is empty when the record has no "tname" attribute, hence the test before
    // it is dereferenced.
    auto name = boost::log::extract<std::string>("tname", record);
    out << (name ? *name : std::string("<none>"));
  });
  // A name sticks to its thread for good, so a fresh thread gives an unnamed start and leaves the
  // main thread without a name. It is joined before the captured lines are read.
  std::thread([] {
    detail::LogRecord(Severity::info) << "unnamed";
    setThreadName("first");
    setThreadName("second");
    detail::LogRecord(Severity::info) << "named";
  }).join();
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"<none>", "first"}));
}

TEST(LogException, ComposesContextAndMessage) {
  struct Case {
    std::exception_ptr error;
    std::string_view context;
    std::vector<std::string> expected;
  };
  // An exception that is not a std::exception, such as the int 42, and one with an empty message
  // both give the "unknown" text. A null pointer gives no record, so its expected list is empty.
  const Case cases[] = {
      {nullptr, "ctx", {}},
      {std::make_exception_ptr(std::runtime_error("abc")), "ctx", {"warning|ctx: Caught exception: abc"}},
      {std::make_exception_ptr(std::runtime_error("abc")), "", {"warning|Caught exception: abc"}},
      {std::make_exception_ptr(42), "", {"warning|Caught unknown exception."}},
      {std::make_exception_ptr(std::runtime_error("")), "ctx", {"warning|ctx: Caught unknown exception."}},
  };
  for (const auto& c : cases) {
    CaptureSink capture;
    logException(Severity::warning, c.error, c.context);
    EXPECT_EQ(capture.lines(), c.expected) << c.context;
  }
}

TEST(LogException, GoesToStandardErrorWhileLoggingIsDisabledFromWarningOn) {
  struct Case {
    Severity console;
    Severity severity;
    std::exception_ptr error;
    std::string expected;
  };
  const auto abc = std::make_exception_ptr(std::runtime_error("abc"));
  // Both limits must be met. At console level debug a debug record passes the console's level but
  // not `standardErrorLevel`; at console level error a warning passes the latter but not the
  // former.
  const Case cases[] = {
      {Severity::status, Severity::error, abc, "ctx: Caught exception: abc\n"},
      {Severity::status, Severity::warning, abc, "ctx: Caught exception: abc\n"},
      {Severity::status, Severity::status, abc, ""},
      {Severity::status, Severity::error, nullptr, ""},
      // Swallowed in the normal course of things: unseen, as the console would not show it.
      {Severity::status, Severity::info, abc, ""},
      {Severity::status, Severity::debug, abc, ""},
      {Severity::debug, Severity::debug, abc, ""},
      {Severity::error, Severity::warning, abc, ""},
  };
  const Severity console = getLogLevelConsole();
  for (const auto& c : cases) {
    setLogLevelConsole(c.console);
    StreamCapture err(std::cerr);
    logException(c.severity, c.error, "ctx");
    EXPECT_EQ(err.text(), c.expected) << c.severity << " at console level " << c.console;
  }
  setLogLevelConsole(console);
}

TEST(LogAndThrow, LogsAtErrorThenRaisesTheSameMessage) {
  CaptureSink capture;
  try {
    logAndThrow("it failed");
    ADD_FAILURE() << "no exception";
  } catch (const vornak::Exception& e) {
    EXPECT_EQ(std::string(e.what()), "it failed");
  }
  // The record is already with the sink when the exception is caught, so logging came before the
  // throw.
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"error|it failed"});
}

TEST(TryLog, WritesTheTextAndErrorsAlsoGoToStandardError) {
  CaptureSink capture;
  StreamCapture err(std::cerr);
  tryLog(Severity::info, "plain");
  tryLogError("bad");
  // Only the error text reaches std::cerr, and just once: with a sink taking records, the line
  // comes from the direct write of `tryLogError` and not from the record.
  EXPECT_EQ(err.text(), "bad\n");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"info|plain", "error|bad"}));
}

// Logs from its destructor once armed. A global of this file is made before the logging library's
// statics (Boost.Log's core among them) and so destroyed after them.
struct LogsWhenDestroyed {
  // Set only in the child process of the second exit test; in every other run the destructor does
  // nothing.
  bool armed = false;
  ~LogsWhenDestroyed() {
    if (armed) {
      detail::LogRecord(Severity::error) << "from a static destructor";
    }
  }
} logsWhenDestroyed;

// Console logging of every record: the child of a death test writes it to standard error, which the
// parent reads.
void startLogging() {
  LogConfig config;
  config.appName = "exit";
  config.console = LogConfig::ConsoleSink{};
  // On failure ASSERT_TRUE returns from this function only, so the caller would carry on without
  // logging set up.
  ASSERT_TRUE(initLogs(config));
  setLogLevel(Severity::trace, LogSink::all);
}

// Success means that the child leaves with code 0. A crash would end it by a signal or with
// another code, and the empty pattern accepts whatever the console sink has written to standard
// error.
TEST(LoggingAtExitDeathTest, RecordsMadeWhileTheProcessExitsAreDroppedWithoutACrash) {
  // In this style gtest starts the test program again for the child instead of continuing from a
  // plain fork, so threads of the parent play no part in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A detached thread still logging while the main thread leaves the process.
  EXPECT_EXIT(
      {
        startLogging();
        std::atomic<int> logged{0};
        std::thread([&logged] {
          // Runs until the process is gone. The captured counter lives on the main thread's stack
          // and stays valid, because std::exit does not unwind that stack.
          for (;;) {
            detail::LogRecord(Severity::debug, "worker record {}", logged.load());
            logged.fetch_add(1);
          }
        }).detach();
        while (logged.load() < 100) {
          // Waiting for 100 records makes sure that the worker is in the midst of logging when
          // exit begins.
          std::this_thread::yield();
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // A static destructor that logs after the logging library's statics are gone.
  EXPECT_EXIT(
      {
        startLogging();
        detail::LogRecord(Severity::info) << "before exit";
        logsWhenDestroyed.armed = true;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vornak::logging
