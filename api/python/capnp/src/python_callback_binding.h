#pragma once

#include <pybind11/pybind11.h>

namespace vornak::python {

// Registers `Fulfiller` (with its enum `Fulfiller.RejectReason`, whose values are also attributes of
// `Fulfiller`) and `Callback` on `module`. Neither class can be made from Python: a `Fulfiller`
// comes with each served call, a `Callback` from a context's `register_callback`. Called once by the
// module entry, with the GIL held.
void addPythonBindingsForCallback(pybind11::module_& module);

}  // namespace vornak::python
