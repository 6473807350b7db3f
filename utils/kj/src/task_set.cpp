#include "vornak/utils/kj/task_set.h"

#include <exception>
#include <iostream>
#include <utility>

#include <fmt/format.h>

#include "core/exception_reporting.h"
#include "core/string_view_conv.h"
#include "logging/src/logger.h"

namespace vornak::kj_asio {
namespace {

// Never throws: a failure of the handler would reach the task set's own handler, which takes it for
// a broken invariant and ends the worker, so a line that cannot be made (out of memory) is dropped.
template <typename Message>
void logTaskFailure(logging::Severity severity, const TaskDescription& description,
                    const Message& message) noexcept {
  try {
    logging::detail::LogRecord(severity, "An exception occurred when executing {}: {}", description.text(),
                               message());
  } catch (...) {
  }
}

}  // namespace

LoggingTaskSet::LoggingTaskSet(kj::SourceLocation location) : tasks(errorHandler, location) {}

void LoggingTaskSet::fireAndForget(kj::Promise<void>&& promise, TaskDescription description,
                                   logging::Severity severity) {
  tasks->add(promise.catch_([description = std::move(description), severity](kj::Exception&& exception) {
    logTaskFailure(severity, description, [&exception] {
      return StringViewConv<StringTermination::nullTerminated>(exception.getDescription());
    });
  }));
}

void LoggingTaskSet::fireAndForget(Hopefully<void>&& task, TaskDescription description,
                                   logging::Severity severity) {
  auto logged = std::move(task).catch_([description, severity](Exception&& error) {
    logTaskFailure(severity, description, [&error] { return diagnosticInfo(error); });
  });
  // A rejection of the task's promise itself is logged like that of a plain promise: thrown out of
  // the task set's handler instead, it would leave KJ's task list broken behind the event loop.
  fireAndForget(kj::mv(logged), std::move(description), severity);
}

bool LoggingTaskSet::isEmpty() {
  return tasks->isEmpty();
}

kj::Promise<void> LoggingTaskSet::onEmpty() {
  return tasks->onEmpty();
}

void LoggingTaskSet::LoggingErrorHandler::taskFailed(kj::Exception&& exception) {
  // Every task arrives with its failures handled; a failure here is a broken invariant.
  kj::throwFatalException(kj::mv(exception));
}

TerminatingErrorHandler::TerminatingErrorHandler(std::string name) : name(std::move(name)) {}

void TerminatingErrorHandler::doHandleException(std::exception_ptr error) {
  logAndTerminate(diagnosticInfo(error));
}

void TerminatingErrorHandler::taskFailed(kj::Exception&& exception) {
  const kj::String text = kj::str(exception);
  logAndTerminate(StringViewConv<StringTermination::nullTerminated>(text));
}

void TerminatingErrorHandler::logAndTerminate(std::string_view what) const {
  const std::string text = fmt::format("Unhandled exception thrown by the {}. {}", name, what);
  try {
    logging::detail::LogRecord(logging::Severity::fatal) << text;
  } catch (...) {
    std::cerr << text;
  }
  std::terminate();
}

TerminatingTaskSet::TerminatingTaskSet(const std::string& name, kj::SourceLocation location)
    : errorHandler(name), tasks(errorHandler, location) {}

void TerminatingTaskSet::add(kj::Promise<void>&& promise) {
  tasks->add(kj::mv(promise));
}

bool TerminatingTaskSet::isEmpty() {
  return tasks->isEmpty();
}

kj::Promise<void> TerminatingTaskSet::onEmpty() {
  return tasks->onEmpty();
}

}  // namespace vornak::kj_asio
