#include "api/python/capnp/src/asyncio/gil.h"

#include "api/python/capnp/src/asyncio/spin_window.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace vornak::python {

namespace {

// The thread that began the program's exit (`shutGilToOtherThreads`); none before.
std::atomic<std::thread::id> exitingThread{};

// Threads that are taking the GIL through this file, or hold it in a `GilScopedAcquire`, having
// been let through by `mayTakeGil`. Sequentially consistent with `exitingThread`: either the exit
// sees a thread counted and waits for it, or the thread sees the exit.
std::atomic<int> takingGil{0};

bool shutOut() noexcept {
  const std::thread::id exiting = exitingThread.load();
  return exiting != std::thread::id() && exiting != std::this_thread::get_id();
}

// Counts the calling thread in `takingGil`, unless the exit has shut the GIL to it: false then,
// counting nothing.
bool mayTakeGil() noexcept {
  takingGil.fetch_add(1);
  if (shutOut()) {
    takingGil.fetch_sub(1);
    return false;
  }
  return true;
}

// What a thread that the exit has shut the GIL to does instead of taking it: it sleeps until the
// process ends.
[[noreturn]] void stopForGood() noexcept {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

// Takes the GIL back into the thread state that this thread released it from, or, once the exit has
// shut the GIL to this thread, never returns.
void takeGilBack(PyThreadState* state) noexcept {
  if (!mayTakeGil()) {
    stopForGood();
  }
  PyEval_RestoreThread(state);
  takingGil.fetch_sub(1);
}

}  // namespace

bool isFinalizing() noexcept {
  if (Py_IsInitialized() == 0 || (shutOut() && !holdsGil())) {
    return true;
  }
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  // Before 3.13 the same question is only answered by the interpreter's private name.
  return _Py_IsFinalizing() != 0;
#endif
}

bool holdsGil() noexcept {
  // Before 3.12 the current thread state is the process's (the GIL holder's, on whatever thread);
  // from 3.12 on it is the calling thread's, set while it holds a GIL. Either way the GIL is this
  // thread's when that state is the one the thread keeps for itself.
  const PyThreadState* holder = pybind11::detail::get_thread_state_unchecked();
  return holder != nullptr && holder == PyGILState_GetThisThreadState();
}

void shutGilToOtherThreads(std::chrono::milliseconds timeout) {
  exitingThread.store(std::this_thread::get_id());
  if (takingGil.load() == 0) {
    return;
  }
  PyThreadState* state = PyEval_SaveThread();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (takingGil.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  PyEval_RestoreThread(state);
}

RunsPythonCodeScope::RunsPythonCodeScope() noexcept {
  if (!mayTakeGil()) {
    PyEval_SaveThread();  // for the exiting thread, which waits for it
    stopForGood();
  }
}

RunsPythonCodeScope::~RunsPythonCodeScope() { takingGil.fetch_sub(1); }

GilScopedReleaseIfHeld::GilScopedReleaseIfHeld() noexcept {
  if (holdsGil()) {
    released = PyEval_SaveThread();
  }
}

GilScopedReleaseIfHeld::~GilScopedReleaseIfHeld() {
  if (released != nullptr) {
    takeGilBack(released);
  }
}

namespace {

// Threads that wait for the GIL in a `GilScopedAcquire`, or hold it there, having not held it.
std::atomic<int> gilWanted{0};

constexpr std::chrono::milliseconds longestGilYield{1};

}  // namespace

GilScopedAcquire::GilScopedAcquire() : counted(Py_IsInitialized() != 0 && !holdsGil()) {
  if (counted) {
    if (!mayTakeGil()) {
      throw std::runtime_error("The interpreter is exiting: this thread may no longer take the GIL.");
    }
    gilWanted.fetch_add(1);
  }
  try {
    gil.emplace();
  } catch (...) {
    if (counted) {
      gilWanted.fetch_sub(1);
      takingGil.fetch_sub(1);
    }
    throw;
  }
}

GilScopedAcquire::~GilScopedAcquire() {
  gil.reset();
  if (counted) {
    gilWanted.fetch_sub(1);
    takingGil.fetch_sub(1);
  }
}

void yieldGilToWaitingThreads() noexcept {
  if (gilWanted.load(std::memory_order_relaxed) == 0) {
    return;
  }
  PyThreadState* state = PyEval_SaveThread();
  if (usableCpus() >= 2) {
    // Taken back once they are done with it, so that this thread does not sleep waiting for it.
    const auto deadline = std::chrono::steady_clock::now() + longestGilYield;
    while (gilWanted.load() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  } else {
    // On one CPU they run only while this thread does not: it lets them run once, and then sleeps
    // in taking the GIL back until they let go of it.
    std::this_thread::yield();
  }
  takeGilBack(state);
}

KeptThreadState::KeptThreadState() noexcept {
  // A thread that has one already (a Python thread) keeps using its own.
  if (Py_IsInitialized() != 0 && !isFinalizing() && PyGILState_GetThisThreadState() == nullptr) {
    // Needs no GIL; the new state becomes this thread's, which every later acquisition finds.
    state = PyThreadState_New(PyInterpreterState_Main());
  }
}

KeptThreadState::~KeptThreadState() {
  if (state == nullptr || isFinalizing() || !mayTakeGil()) {
    return;
  }
  PyEval_RestoreThread(state);
  PyThreadState_Clear(state);
  PyThreadState_DeleteCurrent();
  takingGil.fetch_sub(1);
}

}  // namespace vornak::python
