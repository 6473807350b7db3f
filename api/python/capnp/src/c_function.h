#pragma once
// Python function objects made straight from C and bound to a capsule that owns their state: far
// cheaper to make and to call than a `pybind11::cpp_function`, which the hot paths (every call of a
// method, every drain of a loop) would otherwise make.

#include <pybind11/pybind11.h>

#include <memory>

namespace vornak::python {

// A Python function object made from `definition`, whose C function receives the capsule as its
// `self`; the capsule, named `capsuleName`, owns `state`, which goes with the function object
// (under the GIL, a Python exception then pending kept as it was). With `alsoKeeps`, a further
// object that the function keeps alive where the garbage collector sees it, `self` is the tuple
// (capsule, `alsoKeeps`) instead. GIL held; Python errors propagate as
// `pybind11::error_already_set`, `state` then freed.
template <typename State>
pybind11::object makeCFunction(PyMethodDef& definition, const char* capsuleName, std::unique_ptr<State> state,
                               pybind11::handle alsoKeeps = {}) {
  auto capsule = pybind11::reinterpret_steal<pybind11::object>(
      PyCapsule_New(state.get(), capsuleName, [](PyObject* capsule) noexcept {
        // Python drops a function as an exception leaves the frame that held it, with the exception
        // pending: the state's end may call Python, which must neither see nor clear it.
        const pybind11::error_scope pending;
        delete static_cast<State*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
      }));
  if (!capsule) {
    throw pybind11::error_already_set();
  }
  state.release();  // the capsule's now
  pybind11::object self = capsule;
  if (alsoKeeps) {
    self = pybind11::reinterpret_steal<pybind11::object>(PyTuple_Pack(2, capsule.ptr(), alsoKeeps.ptr()));
    if (!self) {
      throw pybind11::error_already_set();
    }
  }
  auto function = pybind11::reinterpret_steal<pybind11::object>(PyCFunction_New(&definition, self.ptr()));
  if (!function) {
    throw pybind11::error_already_set();
  }
  return function;
}

// The state that `makeCFunction` bound to the function whose `self` this is.
template <typename State>
State& cFunctionState(PyObject* self) noexcept {
  PyObject* const capsule = PyTuple_Check(self) ? PyTuple_GET_ITEM(self, 0) : self;
  return *static_cast<State*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
}

}  // namespace vornak::python
