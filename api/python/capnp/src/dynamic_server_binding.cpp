/*
 * Registers the Python class for a running server's handle: `port` and `close` go straight to the
 * handle, and the visit and drop methods given to `collectable` let Python's garbage collector
 * follow and break reference cycles that run through the served callback.
 */
#include "api/python/capnp/src/dynamic_server_binding.h"

#include "api/python/capnp/src/dynamic_server_wrapper.h"

namespace vornak::python {

namespace py = pybind11;

void addPythonBindingsForDynamicServer(py::module_& module) {
  // With no `py::init` here, calling the class from Python raises TypeError.
  py::class_<DynamicServerWrapper>(module, "DynamicServer",
                                   "Capnp server instance.\n\n"
                                   "The server can not be created directly but only through the context.",
                                   collectable<DynamicServerWrapper, &DynamicServerWrapper::visitObjects,
                                               &DynamicServerWrapper::dropObjects>())
      .def_property_readonly("port", &DynamicServerWrapper::port,
                             "Return the port this server is listening on.")
      .def("close", &DynamicServerWrapper::close,
           "Close the underlying socket. \n\n"
           "Since python does not use RAII one can not know for sure when\n"
           "the server is going to be destroyed. If one wants to explicitly\n"
           "close the socket,e.g to free the port, this function can be used.");
}

}  // namespace vornak::python
