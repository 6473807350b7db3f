#pragma once

#include <pybind11/pybind11.h>

namespace vornak::python {

// Registers `DynamicStruct`, `DynamicList`, `DynamicListBuffer`, `DynamicEnum` and the function
// `unwrap` on `module`. Needs `SchemaLoader` registered first. Called once by the module entry, with
// the GIL held.
void addPythonBindingsForDynamicValue(pybind11::module_& module);

}  // namespace vornak::python
