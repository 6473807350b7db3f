#pragma once

#include <pybind11/pybind11.h>

namespace vornak::python {

// Registers `DestinationParams` and `_CapnpContext` on `module`. Needs `InterfaceSchema` registered
// first. Called once by the module entry, with the GIL held.
void addPythonBindingsForContext(pybind11::module_& module);

}  // namespace vornak::python
