#pragma once

#include <pybind11/pybind11.h>

namespace vornak::python {

// Registers `SchemaLoader` and `InterfaceSchema` on `module`. Called once by the module entry, with
// the GIL held.
void addPythonBindingsForSchemaLoader(pybind11::module_& module);

}  // namespace vornak::python
