#pragma once

// Releasing the GIL around a wait that may be entered from a Python thread or from any other one.

#include <pybind11/pybind11.h>

#include <optional>

namespace vornak::python {

// Releases the GIL for its lifetime, but only if the calling thread holds it (with no interpreter at
// all there is nothing to release), and takes it back on destruction only if it released it. The
// thread keeps its thread state. Lives on one thread, in one scope.
class GilScopedReleaseIfHeld {
 public:
  GilScopedReleaseIfHeld() {
    if (Py_IsInitialized() != 0 && PyGILState_Check() != 0) {
      release.emplace();
    }
  }
  GilScopedReleaseIfHeld(const GilScopedReleaseIfHeld&) = delete;
  GilScopedReleaseIfHeld& operator=(const GilScopedReleaseIfHeld&) = delete;

 private:
  std::optional<pybind11::gil_scoped_release> release;
};

}  // namespace vornak::python
