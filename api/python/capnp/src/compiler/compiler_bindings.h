#pragma once

#include <pybind11/pybind11.h>

namespace vornak::python {

// Creates the submodule `compiler` of `module` with `compile` and `capnp_id`. Python thread, GIL
// held; a Python failure propagates as `pybind11::error_already_set`. Both functions keep the GIL
// for their whole call and use no context or worker thread.
void addPythonBindingsForSchemaCompiler(pybind11::module_& module);

}  // namespace vornak::python
