#pragma once

#include <pybind11/pybind11.h>

namespace vornak::python {

// Creates the submodule `serialize` of `module` with its conversion functions. Called once by the
// module entry, with the GIL held.
void addPythonBindingsForSerialization(pybind11::module_& module);

}  // namespace vornak::python
