#pragma once

#include <pybind11/pybind11.h>

namespace vornak::python {

// Registers `DynamicServer` on `module`; it cannot be made from Python. Called once by the module
// entry, with the GIL held.
void addPythonBindingsForDynamicServer(pybind11::module_& module);

}  // namespace vornak::python
