#pragma once
// The two questions every piece of the asyncio bridge asks before it touches Python from a thread
// that may not hold the GIL: is the interpreter still there, and does this thread hold the GIL.

#include <pybind11/pybind11.h>

#include <optional>

namespace vornak::python {

// Whether the interpreter has begun shutting down (or is not running at all). From then on threads
// that Python does not run must not take the GIL (they would hang or be stopped inside it), so the
// bridge leaves Python objects alone instead. Any thread, with or without the GIL; never blocks.
bool isFinalizing() noexcept;

// Whether the calling thread holds the GIL: the thread state that holds it is this thread's own (the
// one the thread uses for the main interpreter). Not `PyGILState_Check`, which CPython switches off
// once any sub-interpreter exists and which then answers yes on every thread. A thread that runs a
// sub-interpreter is told no, so it leaves the main interpreter's objects alone. Any thread, with or
// without an interpreter (no, then); never blocks.
bool holdsGil() noexcept;

// Releases the GIL for its lifetime, but only if the calling thread holds it (`holdsGil`), and takes
// it back on destruction exactly when it released it. For waits that may run on a Python thread
// (which must let the worker take the GIL meanwhile) or on a thread that never held it. The thread
// state stays associated with the thread. Lives on one thread; not movable.
class GilScopedReleaseIfHeld {
 public:
  GilScopedReleaseIfHeld();
  GilScopedReleaseIfHeld(const GilScopedReleaseIfHeld&) = delete;
  GilScopedReleaseIfHeld& operator=(const GilScopedReleaseIfHeld&) = delete;
  ~GilScopedReleaseIfHeld() = default;

 private:
  std::optional<pybind11::gil_scoped_release> release;
};

// Takes the GIL for its lifetime, as `pybind11::gil_scoped_acquire` does. While a thread that did
// not hold the GIL waits for it here or holds it, `yieldGilToWaitingThreads` knows: an asyncio loop
// that keeps looking for answers holds the GIL between its turns, and Python itself would hand the
// GIL to a waiting thread only after its switch interval (5 ms). Lives on one thread; not movable.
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
// for work calls it between its polls. GIL held.
void yieldGilToWaitingThreads() noexcept;

// A Python thread state kept by a thread that Python does not run (the worker) for the object's
// lifetime, so that each of its GIL acquisitions reuses it instead of making and freeing one (with
// its frame memory) every time. Made without the GIL, and without a thread state when there is no
// running interpreter; the destructor takes the GIL to free the state, and leaks it while the
// interpreter finalizes, when such a thread must not take the GIL. Lives on one thread; the thread
// must not hold the GIL at its construction or destruction.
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
