#pragma once
// The two questions every piece of the asyncio bridge asks before it touches Python from a thread
// that may not hold the GIL: is the interpreter still there, and does this thread hold the GIL.

#include <pybind11/pybind11.h>

#include <chrono>
#include <optional>

namespace vornak::python {

// Whether the calling thread must leave Python alone because the interpreter goes: it has begun
// shutting down (or is not running at all), or the program's exit has shut the GIL to every thread
// but the exiting one (`shutGilToOtherThreads`) and this thread does not hold it. A thread that
// takes the GIL once Python finalizes is ended by Python with a forced unwind, which no worker's
// event loop survives, so the bridge leaves Python objects alone instead. Any thread, with or
// without the GIL; never blocks.
bool isFinalizing() noexcept;

// Called once by the program's exit (the module's `atexit` hook, which runs before Python finalizes
// and while daemon threads still run), on the thread that will finalize. From then on every other
// thread is kept from taking the GIL through this file: `GilScopedAcquire` refuses, and a thread
// whose GIL release scope ends stops there for good (a daemon thread, which the process's end
// ends; Python 3.14 stops such threads the same way). Waits, the GIL released, up to `timeout` for
// the threads that took or are taking the GIL through this file before to be done with it, so that
// none is inside Python when it finalizes. GIL held.
void shutGilToOtherThreads(std::chrono::milliseconds timeout);

// Marks library code that holds the GIL and may run the program's own Python code (a conversion
// that calls `__index__` or `__iter__`), which may let go of the GIL and take it back. Python ends a
// thread that takes the GIL back once it finalizes by unwinding it, and unwinding such code's frames
// without the GIL would release the Python objects they hold. So the program's exit
// (`shutGilToOtherThreads`) waits for threads inside such a scope to leave it, and a thread other
// than the exiting one that enters one after the exit began lets go of the GIL and stops there for
// good, as a thread does whose GIL release scope ends then. Nests. GIL held; lives on one thread; not
// movable.
class RunsPythonCodeScope {
 public:
  RunsPythonCodeScope() noexcept;
  RunsPythonCodeScope(const RunsPythonCodeScope&) = delete;
  RunsPythonCodeScope& operator=(const RunsPythonCodeScope&) = delete;
  ~RunsPythonCodeScope();
};

// Whether the calling thread holds the GIL: the thread state that holds it is this thread's own (the
// one the thread uses for the main interpreter). Not `PyGILState_Check`, which CPython switches off
// once any sub-interpreter exists and which then answers yes on every thread. A thread that runs a
// sub-interpreter is told no, so it leaves the main interpreter's objects alone. Any thread, with or
// without an interpreter (no, then); never blocks.
bool holdsGil() noexcept;

// Releases the GIL for its lifetime, but only if the calling thread holds it (`holdsGil`), and takes
// it back on destruction exactly when it released it. For waits that may run on a Python thread
// (which must let the worker take the GIL meanwhile) or on a thread that never held it. The thread
// state stays associated with the thread. Once the program's exit has shut the GIL to this thread
// (`shutGilToOtherThreads`), the destructor never returns: taking the GIL then would have Python end
// the thread by unwinding it through frames that cannot be unwound (destructors among them). Holds
// no lock of its own meanwhile; the caller must hold none either. Lives on one thread; not movable.
class GilScopedReleaseIfHeld {
 public:
  GilScopedReleaseIfHeld() noexcept;
  GilScopedReleaseIfHeld(const GilScopedReleaseIfHeld&) = delete;
  GilScopedReleaseIfHeld& operator=(const GilScopedReleaseIfHeld&) = delete;
  ~GilScopedReleaseIfHeld();

 private:
  PyThreadState* released = nullptr;
};

// Takes the GIL for its lifetime, as `pybind11::gil_scoped_acquire` does. While a thread that did
// not hold the GIL waits for it here or holds it, `yieldGilToWaitingThreads` knows: an asyncio loop
// that keeps looking for answers holds the GIL between its turns, and Python itself would hand the
// GIL to a waiting thread only after its switch interval (5 ms). Throws `std::runtime_error`, taking
// nothing, on a thread without the GIL once the program's exit has shut the GIL to it. Lives on one
// thread; not movable.
class GilScopedAcquire {
 public:
  GilScopedAcquire();
  GilScopedAcquire(const GilScopedAcquire&) = delete;
  GilScopedAcquire& operator=(const GilScopedAcquire&) = delete;
  ~GilScopedAcquire();

 private:
  bool counted = false;
  std::optional<pybind11::gil_scoped_acquire> gil;
};

// While threads wait for the GIL in `GilScopedAcquire`, or hold it there, lets go of the GIL and then
// takes it back; returns at once when none does. With two CPUs or more (`usableCpus`) it spins,
// yielding its CPU, until they are done with the GIL or a millisecond has passed; on one CPU it
// yields its CPU once and then sleeps in taking the GIL back. A thread holding the GIL that polls
// for work calls it between its polls; like `GilScopedReleaseIfHeld`, it never returns once the
// program's exit has shut the GIL to its thread meanwhile. GIL held.
void yieldGilToWaitingThreads() noexcept;

// A Python thread state kept by a thread that Python does not run (the worker) for the object's
// lifetime, so that each of its GIL acquisitions reuses it instead of making and freeing one (with
// its frame memory) every time. Made without the GIL, and without a thread state when there is no
// running interpreter; the destructor takes the GIL to free the state, and leaks it once the thread
// must leave Python alone (`isFinalizing`). Lives on one thread; the thread must not hold the GIL at
// its construction or destruction.
class KeptThreadState {
 public:
  KeptThreadState() noexcept;
  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;
  ~KeptThreadState();

 private:
  PyThreadState* state = nullptr;
};

}  // namespace vornak::python
