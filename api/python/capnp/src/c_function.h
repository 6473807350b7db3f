#pragma once
// Python function objects made straight from C and bound to a capsule that owns their state: far
// cheaper to make and to call than a `pybind11::cpp_function`, which the hot paths (every call of a
// method, every drain of a loop) would otherwise make.

#include <pybind11/pybind11.h>

#include <memory>

namespace vornak::python {

// A Python function object made from `definition`, whose C function receives the capsule as its
// `self`; the capsule, named `capsuleName`, owns `state`, which goes with the function object
// (under the GIL). GIL held; Python errors propagate as `pybind11::error_already_set`, `state` then
// freed.
template <typename State>
pybind11::object makeCFunction(PyMethodDef& definition, const char* capsuleName,
                               std::unique_ptr<State> state) {
  auto capsule = pybind11::reinterpret_steal<pybind11::object>(
      PyCapsule_New(state.get(), capsuleName, [](PyObject* capsule) noexcept {
        delete static_cast<State*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
      }));
  if (!capsule) {
    throw pybind11::error_already_set();
  }
  state.release();  // the capsule's now
  auto function = pybind11::reinterpret_steal<pybind11::object>(PyCFunction_New(&definition, capsule.ptr()));
  if (!function) {
    throw pybind11::error_already_set();
  }
  return function;
}

// The state that `makeCFunction` bound to the function whose capsule `self` is.
template <typename State>
State& cFunctionState(PyObject* self) noexcept {
  return *static_cast<State*>(PyCapsule_GetPointer(self, PyCapsule_GetName(self)));
}

}  // namespace vornak::python
