/*
 * Publishes the client handle to Python as `DynamicClient`. An interface's methods are unknown
 * when the class is registered, so `__getattr__` makes a callable for a name on demand and
 * `__dir__` lists the names, while `close` is an ordinary bound method.
 */
#include "api/python/capnp/src/dynamic_client_binding.h"

#include "api/python/capnp/src/dynamic_client.h"

#include <pybind11/stl.h>

namespace vornak::python {

namespace py = pybind11;

// `__dir__` returns a `std::set`, which `pybind11/stl.h` converts to a Python set; without that
// include the call would raise `TypeError`.
void addPythonBindingsForDynamicClient(py::module_& module) {
  // No constructor is bound, so Python code cannot create a client itself. Python tries
  // `__getattr__` only after normal lookup fails, so `close` always means the method bound here,
  // even if the interface has one of that name.
  py::class_<DynamicClientWrapper>(module, "DynamicClient",
                                   "Client connection to a capnp server.\n\n"
                                   "The available methods are dynamically determined provided interface.\n"
                                   "The `dir` function can be used to list the available methods.\n\n"
                                   "The available methods have the same signature as the server interface.\n"
                                   "The input is a kwargs dictionary with the required arguments.\n"
                                   "The return value is a future object that can be awaited to get the \n"
                                   "result.\n\n"
                                   "Example:\n"
                                   "```python\n"
                                   "    result = await session.setValue(\n"
                                   "        pathExpression = \"hwmock/ints/0/value\",\n"
                                   "        value = {\"int64\" : 48},\n"
                                   ")\n",
                                   collectable<DynamicClientWrapper, &DynamicClientWrapper::visitObjects,
                                               &DynamicClientWrapper::dropObjects>())
      .def("__getattr__", &DynamicClientWrapper::getAttribute)
      .def("__dir__", &DynamicClientWrapper::getAvailableAttributes)
      .def("close", &DynamicClientWrapper::close,
           "Close the underlying connection to the capnp server. \n\n"
           "Since python does not use RAII one can not know for sure when\n"
           "the client ist going to be destroyed. If one wants to explicitly\n"
           "close the connection to the server, this function can be used.");
}

}  // namespace vornak::python
