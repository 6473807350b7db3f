#pragma once

#include <pybind11/pybind11.h>

namespace vornak::python {

// Registers `DynamicClient` on `module`. Called once by the module entry, with the GIL held.
void addPythonBindingsForDynamicClient(pybind11::module_& module);

}  // namespace vornak::python
