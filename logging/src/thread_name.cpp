/*
 * Names the calling thread in the log, in the operating system and in a per-thread cache, and
 * reads the name back from the cache first.
 */
#include "logging/src/thread_name.h"

#include "logging/src/exception_logging.h"
#include "logging/src/logger.h"

#include <pthread.h>

namespace vornak {
namespace {

// The operating system keeps 15 bytes and the terminating NUL.
constexpr std::size_t systemNameLength = 15;

// Each thread has its own copy, so access needs no lock.
thread_local std::string currentThreadNameCache;

}  // namespace

void setThreadName(const std::string& name) noexcept {
  try {
    logging::setThreadName(name);
    const std::string systemName = name.substr(0, systemNameLength);
    pthread_setname_np(pthread_self(), systemName.c_str());
    // Cached last: if an earlier step throws, the previous cached name stays.
    currentThreadNameCache = name;
  } catch (...) {
    detail::logExceptionNoexcept(logging::Severity::debug, std::current_exception(),
                                 "Runner::setThreadName()", false);
  }
}

std::string currentThreadName() noexcept {
  std::string result;
  try {
    // An empty cache means no name, so after `setThreadName("")` the system is asked again.
    if (!currentThreadNameCache.empty()) {
      result = currentThreadNameCache;
      return result;
    }
    char buffer[systemNameLength + 1] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof(buffer)) == 0) {
      result = buffer;
    }
  } catch (...) {
    detail::logExceptionNoexcept(logging::Severity::debug, std::current_exception(), "currentThreadName()",
                                 false);
  }
  return result;
}

}  // namespace vornak
