#include "logging/src/logger.h"

#include "core/exception.h"
#include "core/exception_reporting.h"

#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/keywords/severity.hpp>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

namespace vornak::logging {

BOOST_LOG_GLOBAL_LOGGER_DEFAULT(QnLogger, boost::log::sources::severity_logger_mt<Severity>)

namespace {

// The level settings behind `levelMutex`. Created on first use and never destroyed: records may be
// made (and filters run) from other libraries' static initialisers and from threads still running
// while the process exits.
struct LevelSettings {
  boost::shared_mutex mutex;
  Severity level = Severity::status;
  Severity console = Severity::status;
  Severity file = Severity::status;
  Severity syslog = Severity::warning;
};

LevelSettings& levels() {
  static auto* settings = new LevelSettings;
  return *settings;
}

// Constant-initialised and trivially destructible, so valid in every static initialiser and
// destructor. Sequentially consistent: a guard either sees `exiting` set, or exit sees its count.
constinit std::atomic<bool> exiting{false};
constinit std::atomic<int> guardsInFlight{0};

// Runs as an exit handler, before the statics that were made ahead of its registration are
// destroyed. A guard that entered before `exiting` was set may still be pushing a record through the
// sinks; it gets a bounded while to finish (a sink blocked on its output must not hold exit forever).
void stopLoggingForExit() noexcept {
  exiting.store(true);
  for (int waited = 0; guardsInFlight.load() > 0 && waited < 1000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The first record that passes through the sinks makes statics on first use (Boost.Log's record
// stream pool, the sinks' formatting state). Those are destroyed before an exit handler registered
// ahead of them runs; registering once more after that record stops logging before they go.
void stopLoggingBeforeLateStaticsGo() {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(stopLoggingForExit); });
}

// Behind every `ForkFence`. Writers are preferred, so that records that several threads make one
// after another cannot hold a fork off for good; a thread takes it once however deeply its fences
// nest (`fenceDepth`), since a nested read would wait behind a waiting fork.
pthread_rwlock_t forkLock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
constinit thread_local int fenceDepth = 0;

void holdForksOff() noexcept {
  pthread_rwlock_wrlock(&forkLock);
}

void letForksIn() noexcept {
  pthread_rwlock_unlock(&forkLock);
}

// The child's lock is made anew rather than unlocked: the lock knows its writer by the thread id of
// the parent's thread, which the child's only thread does not have.
void letForksInInChild() noexcept {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&forkLock, &attributes);
  pthread_rwlockattr_destroy(&attributes);
}

// Until the first `initLogs`, records go nowhere; without this the core would print them through
// its built-in default sink. A core that another user of the library has set up (it has global
// attributes) is left as it is.
const struct DisableLoggingUntilInitialised {
  DisableLoggingUntilInitialised() noexcept {
    try {
      auto core = boost::log::core::get();
      if (core->get_global_attributes().empty()) {
        core->set_logging_enabled(false);
      }
      levels();
      QnLogger::get();
      if (const int error = pthread_atfork(&holdForksOff, &letForksIn, &letForksInInChild); error != 0) {
        std::cerr << "Error: Could not register the logging's fork handlers: " << std::strerror(error)
                  << ".\n";
      }
      // After the core and the logger exist, so that it runs before they are destroyed.
      std::atexit(stopLoggingForExit);
    } catch (...) {
      std::cerr << "Error: Caught exception during logging initialization.\n";
    }
  }
} disableLoggingUntilInitialised;

}  // namespace

boost::shared_ptr<boost::log::core> getLogger() {
  return boost::log::core::get();
}

namespace detail {

ForkFence::ForkFence() noexcept {
  if (fenceDepth++ == 0) {
    pthread_rwlock_rdlock(&forkLock);
  }
}

ForkFence::~ForkFence() {
  if (--fenceDepth == 0) {
    pthread_rwlock_unlock(&forkLock);
  }
}

ExitGuard::ExitGuard() noexcept {
  guardsInFlight.fetch_add(1);
  entered_ = !exiting.load();
  if (!entered_) {
    guardsInFlight.fetch_sub(1);
  }
}

ExitGuard::~ExitGuard() {
  if (entered_) {
    guardsInFlight.fetch_sub(1);
  }
}

boost::log::record LogRecord::openRecord(const ExitGuard& guard, Severity severity) {
  if (!guard) {
    return {};
  }
  const ForkFence fence;
  return QnLogger::get().open_record(boost::log::keywords::severity = severity);
}

bool LogRecord::reachesStandardError(const ExitGuard& guard, Severity severity) {
  return guard && severity >= standardErrorLevel && !boost::log::core::get()->get_logging_enabled() &&
         severity >= getLogLevelConsole();
}

LogRecord::LogRecord(Severity severity) : record_(openRecord(guard_, severity)) {
  if (record_) {
    stream_.emplace(record_);
  } else if (reachesStandardError(guard_, severity)) {
    standardError_.emplace();
  }
}

LogRecord::~LogRecord() {
  if (standardError_) {
    try {
      // One write, so that lines of several threads do not interleave.
      std::string line = std::move(*standardError_).str();
      line += '\n';
      std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    } catch (...) {
      vornak::detail::logExceptionToClog(std::current_exception(), "LogRecord dtor", true);
    }
    return;
  }
  if (!stream_) {
    return;
  }
  try {
    stream_->flush();
    const ForkFence fence;
    QnLogger::get().push_record(std::move(record_));
    stopLoggingBeforeLateStaticsGo();
  } catch (...) {
    vornak::detail::logExceptionToClog(std::current_exception(), "LogRecord dtor", true);
  }
  stream_->detach_from_record();
}

void addLoggerAttributes() {
  auto core = boost::log::core::get();
  core->add_global_attribute(log_keywords::tag::timestamp::get_name(), boost::log::attributes::utc_clock());
  core->add_global_attribute(log_keywords::tag::lineCounter::get_name(),
                             boost::log::attributes::counter<unsigned int>(0, 1));
  core->add_global_attribute(log_keywords::tag::threadId::get_name(),
                             boost::log::attributes::current_thread_id());
}

void addThreadLoggerAttributes(const std::string& name) {
  const ExitGuard guard;
  if (!guard) {
    return;
  }
  const ForkFence fence;
  boost::log::core::get()->add_thread_attribute(log_keywords::tag::threadName::get_name(),
                                                boost::log::attributes::constant<std::string>(name));
}

}  // namespace detail

void setThreadName(const std::string& name) {
  detail::addThreadLoggerAttributes(name);
}

void setLogLevel(Severity severity, LogSink sink) {
  auto& settings = levels();
  const detail::ForkFence fence;
  boost::unique_lock<boost::shared_mutex> lock(settings.mutex);
  switch (sink) {
    case LogSink::all:
      settings.level = settings.console = settings.file = settings.syslog = severity;
      break;
    case LogSink::console:
      settings.console = severity;
      break;
    case LogSink::file:
      settings.file = severity;
      break;
    case LogSink::syslog:
      settings.syslog = severity;
      break;
  }
}

Severity getLogLevel() {
  auto& settings = levels();
  const detail::ForkFence fence;
  boost::shared_lock<boost::shared_mutex> lock(settings.mutex);
  return settings.level;
}

Severity getLogLevel(LogSink sink) {
  auto& settings = levels();
  const detail::ForkFence fence;
  boost::shared_lock<boost::shared_mutex> lock(settings.mutex);
  switch (sink) {
    case LogSink::console:
      return settings.console;
    case LogSink::file:
      return settings.file;
    case LogSink::syslog:
      return settings.syslog;
    case LogSink::all:
      vornak::detail::throwWithLocation(Exception("getLogLevel for sink=all is not supported."),
                                        std::source_location::current());
  }
  vornak::detail::throwWithLocation(
      Exception(fmt::format("getLogLevel for sink={} is not supported.", static_cast<int>(sink))),
      std::source_location::current());
}

void setLogLevelConsole(Severity severity) {
  setLogLevel(severity, LogSink::console);
}
void setLogLevelFile(Severity severity) {
  setLogLevel(severity, LogSink::file);
}
Severity getLogLevelConsole() {
  return getLogLevel(LogSink::console);
}
Severity getLogLevelFile() {
  return getLogLevel(LogSink::file);
}

ScopedLogLevelChange::ScopedLogLevelChange(Severity severity) : lock_(levels().mutex, boost::defer_lock) {
  const detail::ForkFence fence;
  lock_.lock();
  previous_ = levels().level;
  boost::upgrade_to_unique_lock<boost::shared_mutex> exclusive(lock_);
  levels().level = severity;
}

ScopedLogLevelChange::~ScopedLogLevelChange() {
  try {
    const detail::ForkFence fence;
    {
      boost::upgrade_to_unique_lock<boost::shared_mutex> exclusive(lock_);
      levels().level = previous_;
    }
    lock_.unlock();
  } catch (...) {
    vornak::detail::logExceptionToClog(std::current_exception(), "ScopedLogLevelChange dtor", true);
  }
}

void logException(Severity severity, std::exception_ptr error, std::string_view context) {
  if (!error) {
    return;
  }
  // Below the level that would show it are the errors that code swallows in the normal course of
  // things (completing a future that its caller has cancelled, say), logged at debug severity.
  detail::LogRecord record(severity);
  if (!record.isOpen()) {
    return;
  }
  const std::string message = extractMessage(error);
  if (!context.empty()) {
    record << context << ": ";
  }
  if (message.empty()) {
    record << "Caught unknown exception.";
  } else {
    record << "Caught exception: " << message;
  }
}

void logAndThrow(std::string message) {
  detail::LogRecord(Severity::error) << message;
  vornak::detail::throwWithLocation(Exception(std::move(message)), std::source_location::current());
}

void tryLog(Severity severity, const std::string& text) noexcept {
  try {
    detail::LogRecord(severity) << text;
  } catch (...) {
  }
}

void tryLogError(const std::string& text) noexcept {
  try {
    detail::LogRecord record(Severity::error);
    if (boost::log::core::get()->get_logging_enabled()) {
      std::cerr << text << '\n';
    }
    record << text;
  } catch (...) {
  }
}

}  // namespace vornak::logging
