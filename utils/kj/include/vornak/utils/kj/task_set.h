#pragma once

// Work that runs on a KJ event loop without anybody awaiting its result. A `LoggingTaskSet` logs
// the failure of each task and carries on; a `TerminatingTaskSet` treats any failure as a broken
// invariant and ends the process.
//
// Task sets and their handlers belong to the event-loop thread that created them: tasks are added
// and the sets destroyed on that thread. Destroying a set cancels every task still pending in it;
// cancelled tasks log nothing.

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include <kj/async.h>

#include "logging/src/severity.h"
#include "vornak/utils/kj/destructor_catcher.h"
#include "vornak/utils/kj/hopefully.h"

namespace vornak {

// Something that takes care of an exception nobody else will.
class ExceptionHandler {
 public:
  virtual void doHandleException(std::exception_ptr error) = 0;

 protected:
  ~ExceptionHandler() = default;  // not owned through this interface
};

}  // namespace vornak

namespace vornak::kj_asio {

// What a task is, for the log line of its failure. A string literal is kept by its address, so
// that the tasks of every call cost no copy of it; any other text is owned.
class TaskDescription {
 public:
  template <std::size_t size>
  TaskDescription(const char (&literal)[size]) noexcept : literal(literal) {}  // NOLINT: implicit
  TaskDescription(std::string text) noexcept : literal(nullptr), owned(std::move(text)) {}  // NOLINT

  std::string_view text() const noexcept { return literal != nullptr ? std::string_view(literal) : owned; }

 private:
  const char* literal;  // static storage; null when `owned` holds the text
  std::string owned;
};

class LoggingTaskSet {
 public:
  static constexpr char defaultTaskDescription[] = "an unknown task";

  // `location` is that of the code that creates the set; KJ's traces show it.
  explicit LoggingTaskSet(kj::SourceLocation location = {});

  // Runs `promise` to its end. A failure is logged at `severity` as "An exception occurred when
  // executing <description>: <the KJ description>", and the task then counts as done.
  void fireAndForget(kj::Promise<void>&& promise, TaskDescription description = defaultTaskDescription,
                     logging::Severity severity = logging::Severity::error);
  // The same for a task whose failure arrives as an error value; the message is then the error's
  // diagnostic text. A KJ rejection of the task's promise itself is logged as above, with its KJ
  // description.
  void fireAndForget(Hopefully<void>&& task, TaskDescription description = defaultTaskDescription,
                     logging::Severity severity = logging::Severity::error);

  bool isEmpty();
  // Resolves the next time the set is empty; one such promise at a time.
  kj::Promise<void> onEmpty();

 private:
  // Every task that `fireAndForget` adds logs its own failures; should one still arrive here, it is
  // rethrown as fatal.
  class LoggingErrorHandler final : public kj::TaskSet::ErrorHandler {
   public:
    void taskFailed(kj::Exception&& exception) override;
  };

  LoggingErrorHandler errorHandler;
  utils::DestructorCatcher<kj::TaskSet> tasks;
};

// Ends the process on any exception it is handed, after logging "Unhandled exception thrown by the
// <name>. <exception text>" at fatal severity (on standard error if logging itself fails). May run
// on any thread that runs an event loop.
class TerminatingErrorHandler final : public ExceptionHandler, public kj::TaskSet::ErrorHandler {
 public:
  explicit TerminatingErrorHandler(std::string name);

  // The exception's diagnostic text.
  [[noreturn]] void doHandleException(std::exception_ptr error) override;
  // KJ's full text of the exception (type, description, context, trace).
  [[noreturn]] void taskFailed(kj::Exception&& exception) override;
  [[noreturn]] void logAndTerminate(std::string_view what) const;

 private:
  std::string name;  // of what the handler guards
};

// A task set in which every failure ends the process (see `TerminatingErrorHandler`).
class TerminatingTaskSet {
 public:
  explicit TerminatingTaskSet(const std::string& name, kj::SourceLocation location = {});

  void add(kj::Promise<void>&& promise);
  bool isEmpty();
  kj::Promise<void> onEmpty();

 private:
  TerminatingErrorHandler errorHandler;
  utils::DestructorCatcher<kj::TaskSet> tasks;
};

}  // namespace vornak::kj_asio
