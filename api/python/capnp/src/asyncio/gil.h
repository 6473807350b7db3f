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

// Releases the GIL for its lifetime, but only if the calling thread holds it, and takes it back on
// destruction exactly when it released it. For waits that may run on a Python thread (which must
// let the worker take the GIL meanwhile) or on a thread that never held it. The thread state stays
// associated with the thread. Lives on one thread; not movable.
class GilScopedReleaseIfHeld {
 public:
  GilScopedReleaseIfHeld();
  GilScopedReleaseIfHeld(const GilScopedReleaseIfHeld&) = delete;
  GilScopedReleaseIfHeld& operator=(const GilScopedReleaseIfHeld&) = delete;
  ~GilScopedReleaseIfHeld() = default;

 private:
  std::optional<pybind11::gil_scoped_release> release;
};

}  // namespace vornak::python
