#include "api/python/capnp/src/owning_process.h"

#include "api/python/capnp/src/python_capnp_errc.h"
#include "core/exception.h"

#include <pthread.h>

#include <atomic>
#include <system_error>

namespace vornak::python {
namespace {

// Bumped in every child that fork() makes, by the handler that the C library runs there before
// fork() returns (vfork() and posix_spawn() run none: their children share the parent's memory
// until they exec). So a process never sees the number that its parent, or any other process
// holding the same objects, records. An atomic increment, as a fork handler must be.
std::atomic<std::uint64_t> forks{0};

void countFork() noexcept {
  forks.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t currentGeneration() {
  // Registered before anything records its process, so every later fork is counted.
  static const bool registered = [] {
    if (const int error = pthread_atfork(nullptr, nullptr, &countFork); error != 0) {
      throw std::system_error(error, std::generic_category(), "pthread_atfork");
    }
    return true;
  }();
  static_cast<void>(registered);
  return forks.load(std::memory_order_relaxed);
}

}  // namespace

OwningProcess::OwningProcess() : generation(currentGeneration()) {}

bool OwningProcess::isCurrent() const noexcept {
  return forks.load(std::memory_order_relaxed) == generation;
}

void OwningProcess::requireCurrent() const {
  if (!isCurrent()) {
    throwError(PythonCapnpErrc::Unavailable,
               "This CapnpContext belongs to the parent process: this process inherited it through "
               "fork(), without the worker thread that serves it and its connections, and cannot use "
               "it. Make contexts after forking, or use the 'spawn' start method of multiprocessing.");
  }
}

}  // namespace vornak::python
