#pragma once
// The writing side of logging: log statements (`detail::LogRecord`), the attributes every record
// carries, the per-sink level settings and the helpers that log an exception or a text.
//
// Records may be made on any thread at any time. While logging is disabled in the core (before it
// has been initialised, see log_setup.h, and after `closeLogs`) no sink takes a record: standard
// error stands in for the console then, and a record from `standardErrorLevel` on (and at least at
// the console's level) is written there as one plain line; below that a statement is a no-op. So is
// every statement made once the process has begun to exit (from static destructors, or threads
// still running then).

#include "logging/src/qn_logger.h"
#include "logging/src/severity.h"

#include <fmt/format.h>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/expressions/keyword.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace vornak::logging {

// The attributes every record carries, by name and value type: "ts" (time in UTC), "count" (process-
// wide record counter), "tid" (the thread), "tname" (the thread's logging name, absent on threads
// never named) and "Severity". `record[log_keywords::threadName]` gives the value or nothing.
namespace log_keywords {
BOOST_LOG_ATTRIBUTE_KEYWORD(timestamp, "ts", boost::posix_time::ptime)
BOOST_LOG_ATTRIBUTE_KEYWORD(lineCounter, "count", unsigned int)
BOOST_LOG_ATTRIBUTE_KEYWORD(threadId, "tid", boost::log::attributes::current_thread_id::value_type)
BOOST_LOG_ATTRIBUTE_KEYWORD(threadName, "tname", std::string)
BOOST_LOG_ATTRIBUTE_KEYWORD(severity, "Severity", Severity)
}  // namespace log_keywords

// The process-wide logging core (shared with every other user of the logging library).
boost::shared_ptr<boost::log::core> getLogger();

// While logging is disabled, the records that reach standard error start here: what the process
// could not do (a server that cannot accept, a task that failed, an error it caught), not the status
// lines that every operation writes.
inline constexpr Severity standardErrorLevel = Severity::warning;

namespace detail {

// Lets logging touch Boost.Log only while the process is not exiting. Once exit has begun (the first
// exit handler that logging registered runs), Boost.Log's statics and the sinks' state are about to
// be destroyed, and logging from threads still running or from static destructors must do nothing.
// A guard made before that point counts as logging in progress for its whole life, and exit waits
// (a bounded while) for such guards to end before it goes on. Any thread; never blocks.
class ExitGuard {
 public:
  ExitGuard() noexcept;
  ~ExitGuard();
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

  // False once the process has begun to exit: then nothing of Boost.Log may be used.
  explicit operator bool() const noexcept { return entered_; }

 private:
  bool entered_;
};

// Keeps fork() waiting while the calling thread is inside the logging library's locks: the core,
// the sinks and their frontends, and the level settings. A child has only the thread that forked,
// so a lock that any other thread of the parent held at that moment would stay held in the child
// for good, and its first record would wait for it. Each road into those locks (opening and pushing
// a record, naming a thread, adding and removing sinks, reading and setting levels) holds a
// `ForkFence`; a handler that runs before every fork of the process waits until no thread holds one
// and keeps new ones out until fork() has returned, in the parent and in the child. Nestable on one
// thread, and held only while the logging library runs: code that holds one never waits for the
// GIL nor for another thread, or a fork from a thread that holds the GIL could wait for good. A
// fork waits for the records in flight (as long as a console that nobody reads holds one). Any
// thread; blocks only while a fork is being made.
class ForkFence {
 public:
  ForkFence() noexcept;
  ~ForkFence();
  ForkFence(const ForkFence&) = delete;
  ForkFence& operator=(const ForkFence&) = delete;
};

// One log statement, constructed and destroyed in one scope (a temporary or a local):
//   detail::LogRecord(Severity::status, "Executing: {}", name);
//   detail::LogRecord(Severity::debug) << "text " << 42;
// The record is opened on `QnLogger` when the core and at least one sink accept the severity, or
// (while logging is disabled) as a line for standard error when `reachesStandardError`; otherwise it
// stays empty and neither formatting nor streaming does any work. The destructor hands an open
// record to every accepting sink, or writes its line to std::cerr in one write, synchronously on
// the calling thread, and never throws: a failure there is written to std::clog ("LogRecord dtor")
// and dropped. While the process exits a record is always empty (see `ExitGuard`).
class LogRecord {
 public:
  explicit LogRecord(Severity severity);

  // Formats only when the record is open; a formatting error propagates and the record is dropped
  // unpushed (this constructor does not delegate, so the destructor does not run then).
  template <typename... Args>
  LogRecord(Severity severity, fmt::format_string<Args...> format, Args&&... args)
      : record_(openRecord(guard_, severity)) {
    if (!record_ && !reachesStandardError(guard_, severity)) {
      return;
    }
    std::string text = fmt::vformat(fmt::string_view(format), fmt::make_format_args(args...));
    if (record_) {
      stream_.emplace(record_);
      *stream_ << text;
    } else {
      standardError_.emplace(std::move(text), std::ios_base::ate);
    }
  }

  LogRecord(const LogRecord&) = delete;
  LogRecord& operator=(const LogRecord&) = delete;
  ~LogRecord();

  // Appends `value` (no separator) when the record is open.
  template <typename T>
  LogRecord& operator<<(const T& value) {
    if (stream_) {
      *stream_ << value;
    } else if (standardError_) {
      *standardError_ << value;
    }
    return *this;
  }

  // Whether a sink, or standard error, will receive this record.
  bool isOpen() const noexcept { return stream_.has_value() || standardError_.has_value(); }

 private:
  // An empty record when `guard` refuses.
  static boost::log::record openRecord(const ExitGuard& guard, Severity severity);
  // Whether a record that no sink took goes to standard error: logging is disabled, and `severity`
  // is at least `standardErrorLevel` and the console's level.
  static bool reachesStandardError(const ExitGuard& guard, Severity severity);

  // First in, last out: the record is pushed and released while the guard still holds off exit.
  ExitGuard guard_;
  boost::log::record record_;
  // Engaged exactly while the record is open, so a filtered statement builds no stream.
  std::optional<boost::log::record_ostream> stream_;
  // Engaged instead of `stream_` when the record goes to standard error.
  std::optional<std::ostringstream> standardError_;
};

// Adds the global attributes "ts" (UTC time, microseconds), "count" (0, 1, 2, ... over the process)
// and "tid" (the current thread) to the core; a name the core already has keeps its attribute.
void addLoggerAttributes();

// Gives the calling thread the attribute "tname" with `name`, unless it already has one; nothing
// while the process exits.
void addThreadLoggerAttributes(const std::string& name);

}  // namespace detail

// The calling thread's logging name; only its first name sticks.
void setThreadName(const std::string& name);

// Level settings. Setters take the level lock exclusively, getters and every sink filter take it
// shared; a change applies from the next record on. `all` sets the general level and the console,
// file and syslog levels; an unknown sink value changes nothing. The general level feeds no filter.
void setLogLevel(Severity severity, LogSink sink);
Severity getLogLevel();
// The level of one sink; `all` or an unknown value raises `vornak::Exception`.
Severity getLogLevel(LogSink sink);
void setLogLevelConsole(Severity severity);
void setLogLevelFile(Severity severity);
Severity getLogLevelConsole();
Severity getLogLevelFile();

// Sets the general level for its lifetime and restores the previous value at its end, holding the
// level lock in upgrade mode meanwhile: readers (filters) go on, while setters and a second
// `ScopedLogLevelChange` wait until it ends. At most one at a time; not nestable on one thread.
class ScopedLogLevelChange {
 public:
  explicit ScopedLogLevelChange(Severity severity);
  ScopedLogLevelChange(const ScopedLogLevelChange&) = delete;
  ScopedLogLevelChange& operator=(const ScopedLogLevelChange&) = delete;
  // Never throws; a failure is written to std::clog ("ScopedLogLevelChange dtor").
  ~ScopedLogLevelChange();

 private:
  boost::upgrade_lock<boost::shared_mutex> lock_;
  Severity previous_ = Severity::status;
};

// Logs "<context>: Caught exception: <message>" (no prefix for an empty context; "Caught unknown
// exception." when the message is empty) at `severity` as any record is logged (while logging is
// disabled, on std::cerr from `standardErrorLevel` on); a null pointer logs nothing, and neither
// does a record that nothing takes. Throws only on memory exhaustion.
void logException(Severity severity, std::exception_ptr error, std::string_view context);

// Logs `message` at error level, then raises `vornak::Exception` with the same message.
[[noreturn]] void logAndThrow(std::string message);

// Logs `text` at `severity`; every failure is swallowed.
void tryLog(Severity severity, const std::string& text) noexcept;

// Writes `text` and a newline to std::cerr, then logs it at error level (while logging is disabled,
// the record is that line); every failure is swallowed.
void tryLogError(const std::string& text) noexcept;

}  // namespace vornak::logging
