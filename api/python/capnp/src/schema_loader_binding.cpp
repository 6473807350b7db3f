/*
 * Exposes schema loading to Python: a `SchemaLoader` built from schema text hands out
 * `InterfaceSchema` objects by type id. Both classes have a `std::shared_ptr` holder, so C++ code
 * can share ownership of an object with Python.
 */
#include "api/python/capnp/src/schema_loader_binding.h"

#include "api/python/capnp/src/schema_loader.h"

#include <memory>
#include <string>

namespace vornak::python {

namespace py = pybind11;
using namespace pybind11::literals;

void addPythonBindingsForSchemaLoader(py::module_& module) {
  // A `std::string` parameter takes a Python str (as its UTF-8) or bytes, so one constructor
  // serves both forms.
  py::class_<SchemaLoaderWrapper, std::shared_ptr<SchemaLoaderWrapper>>(
      module, "SchemaLoader", R"doc(Load capnp schemas from a byte string.

Args:
    schema: The schema text (str or bytes): base64 of a packed message holding the schema nodes, as
        generated schema modules embed it.
    version: The version of the generator that wrote the text (default ""). Texts older than 3.0.0,
        and the default, are refused with errors.BaseError.
)doc")
      .def(py::init<const std::string&, const std::string&>(), "schema"_a, "version"_a = "")
      .def("get_interface_schema", &SchemaLoaderWrapper::getInterfaceSchema, "schema_id"_a,
           R"doc(Get the schema for a specific interface.

Args:
    schema_id: The type id of the interface.

Returns:
    The InterfaceSchema of that interface.

Raises:
    KeyError: The schema holds no node of that id.
)doc");

  // There is no `py::init`, so calling this class from Python raises `TypeError`.
  // `get_interface_schema` needs the registration only when it is called, so it may come second.
  py::class_<InterfaceSchemaWrapper, std::shared_ptr<InterfaceSchemaWrapper>>(
      module, "InterfaceSchema", R"doc(Python representation of a capnp interface schema.

It is obtained only through SchemaLoader.get_interface_schema and passed on to connect, listen and
create_pipe.
)doc");
}

}  // namespace vornak::python
