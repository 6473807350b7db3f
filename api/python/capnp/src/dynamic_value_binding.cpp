#include "api/python/capnp/src/dynamic_value_binding.h"

#include "api/python/capnp/src/buffer_view_parsing.h"
#include "api/python/capnp/src/dynamic_value_wrapper.h"
#include "api/python/capnp/src/schema_loader.h"

#include <pybind11/stl.h>

#include <string>

namespace vornak::python {

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The bound `__getattr__` of `DynamicStruct`.
PyObject* fieldReader = nullptr;

// Attribute lookup of `DynamicStruct` itself (subclasses keep Python's own). Python's own lookup
// would first look for an instance attribute, fail with an `AttributeError` and only then call
// `__getattr__`, through the binding layer's argument conversion; making and dropping that error
// costs more than reading a field. This asks the class first, so that its members still win over
// fields of the same name, and then reads the field directly. Names that are not UTF-8 and
// instances made without their constructor go to `__getattr__`, which reports them.
PyObject* getAttribute(PyObject* self, PyObject* name) {
  if (PyUnicode_Check(name) == 0 || _PyType_Lookup(Py_TYPE(self), name) != nullptr) {
    return PyObject_GenericGetAttr(self, name);
  }
  auto* instance = reinterpret_cast<py::detail::instance*>(self);
  if (instance->simple_layout && instance->simple_holder_constructed) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(name, &size)) {
      auto& wrapper = *static_cast<DynamicStructWrapper*>(instance->simple_value_holder[0]);
      const std::string_view field(text, static_cast<size_t>(size));
      if (PyObject* cached = wrapper.cachedField(field)) {
        return Py_NewRef(cached);
      }
      try {
        return wrapper.get(field).release().ptr();
      } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
      }
    }
    PyErr_Clear();
  }
  return PyObject_CallFunctionObjArgs(fieldReader, self, name, nullptr);
}

// The bound `__init__` of `DynamicStruct`.
PyObject* boundConstructor = nullptr;

// Construction of `DynamicStruct` itself (subclasses keep Python's own). Python would hand the
// keyword arguments to the bound `__init__` through a method call that copies them twice more; the
// usual call, with the loader and the id as the two positional arguments, goes straight to the
// constructor here, as the bound `__init__` would call it. Every other call goes to the bound
// `__init__`, which also reports wrong arguments and leaves an instance that is constructed
// already as it is.
int construct(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* instance = reinterpret_cast<py::detail::instance*>(self);
  if (PyTuple_GET_SIZE(args) == 2 && instance->simple_layout && !instance->simple_holder_constructed) {
    try {
      py::detail::make_caster<SchemaLoaderWrapper> loader;
      py::detail::make_caster<unsigned long long> structId;
      if (loader.load(PyTuple_GET_ITEM(args, 0), true) && structId.load(PyTuple_GET_ITEM(args, 1), true)) {
        auto valueAndHolder =
            instance->get_value_and_holder(py::detail::get_type_info(typeid(DynamicStructWrapper)));
        const auto fields = kwargs != nullptr ? py::reinterpret_borrow<py::kwargs>(kwargs) : py::kwargs();
        valueAndHolder.value_ptr() =
            new DynamicStructWrapper(py::detail::cast_op<const SchemaLoaderWrapper&>(loader),
                                     static_cast<unsigned long long>(structId), fields);
        valueAndHolder.type->init_instance(instance, nullptr);
        return 0;
      }
    } catch (...) {
      py::detail::try_translate_exceptions();
      return -1;
    }
  }
  const auto method = py::reinterpret_steal<py::object>(PyMethod_New(boundConstructor, self));
  if (!method) {
    return -1;
  }
  const auto result = py::reinterpret_steal<py::object>(PyObject_Call(method.ptr(), args, kwargs));
  return result ? 0 : -1;
}

void bindDynamicStruct(py::module_& module) {
  py::class_<DynamicStructWrapper>(module, "DynamicStruct", R"doc(Holds a capnp struct value.

Fields are read and written as attributes or items; a field whose name is also a method of this class
is reached as an item. Reading a field that is not set raises AttributeError, naming the init_<field>
method that sets a struct or list field.

Args:
    schema_loader: The SchemaLoader that holds the struct.
    struct_id: The id of the struct (KeyError if the loader does not hold it).
    **kwargs: Initial field values, written in order.
)doc")
      .def(py::init<const SchemaLoaderWrapper&, unsigned long long, const py::kwargs&>(), "schema_loader"_a,
           "struct_id"_a)
      .def("__getattr__", &DynamicStructWrapper::get)
      .def("__setattr__", &DynamicStructWrapper::set)
      .def("__getitem__", &DynamicStructWrapper::get)
      .def("__setitem__", &DynamicStructWrapper::set)
      .def("__contains__", &DynamicStructWrapper::contains)
      .def("__iter__", &DynamicStructWrapper::iterator)
      .def("__len__", &DynamicStructWrapper::length)
      .def("__dir__", &DynamicStructWrapper::availableFields)
      .def("__str__", &DynamicStructWrapper::toRepr)
      .def("keys", &DynamicStructWrapper::availableFields, R"doc(Return the available field names.

The fields that are set, in schema order, then the active union member when it is set (a text,
data, list, struct or capability whose pointer is null is not).)doc")
      .def("to_json", &DynamicStructWrapper::toJson, R"doc(Convert the struct to a json string.

Data fields are written as hexadecimal text.)doc")
      .def("to_packed_capnp", &DynamicStructWrapper::toPackedCapnp,
           R"doc(Convert the struct to a packed capnp byte string.

Raises:
    ValueError: The struct is not the root of its message.)doc")
      .def("get_union_element_name", &DynamicStructWrapper::getUnionElementName,
           R"doc(Get the name of the union element.

Raises:
    AttributeError: The struct has no union, or no known member is active.)doc")
      .def("get_union_element", &DynamicStructWrapper::getUnionElement, R"doc(Get the union element.

Raises:
    AttributeError: The struct has no union, or no known member is active.)doc")
      .def("init_struct", &DynamicStructWrapper::initStruct, "name"_a, R"doc(Initialize a struct field.

The field is replaced by a new struct with the given keyword arguments set, which is returned.)doc")
      .def("init_list", &DynamicStructWrapper::initList, "name"_a, "size"_a, R"doc(Initialize a list field.

The field is replaced by a new list of `size` default elements, which is returned.)doc")
      .def_property_readonly("capnp_id", &DynamicStructWrapper::getCapnpId, "The capnp id of the struct.");
  auto* type = reinterpret_cast<PyTypeObject*>(module.attr("DynamicStruct").ptr());
  // Both held for the life of the process, as the class is.
  const auto members = py::reinterpret_borrow<py::dict>(type->tp_dict);
  fieldReader = py::object(members["__getattr__"]).release().ptr();
  boundConstructor = py::object(members["__init__"]).release().ptr();
  type->tp_getattro = getAttribute;
  type->tp_init = construct;
}

void bindDynamicList(py::module_& module) {
  py::class_<DynamicListWrapper>(module, "DynamicList", R"doc(Holds a capnp list value.

Indices run from 0 to len - 1; negative indices are not supported.)doc")
      .def("__getitem__", &DynamicListWrapper::get)
      .def("__setitem__", &DynamicListWrapper::set)
      .def("__len__", &DynamicListWrapper::size)
      .def("__iter__", &DynamicListWrapper::iterator)
      .def("__str__", &DynamicListWrapper::toRepr);

  py::class_<DynamicListBufferWrapper>(module, "DynamicListBuffer", py::buffer_protocol(),
                                       R"doc(Holds a capnp list value.

It also offers the list's bytes as a read-only buffer, so numpy.asarray views it without a copy.)doc")
      .def_buffer(&DynamicListBufferWrapper::getBufferInfo)
      .def("__getitem__", &DynamicListWrapper::get)
      .def("__len__", &DynamicListWrapper::size)
      .def("__iter__", &DynamicListWrapper::iterator)
      .def("__str__", &DynamicListWrapper::toRepr);
}

void bindDynamicEnum(py::module_& module) {
  py::class_<DynamicEnumWrapper>(module, "DynamicEnum", R"doc(Holds a capnp enum value.

It equals its enumerant's name (str or bytes), its number, and any DynamicEnum of the same number.)doc")
      .def_property_readonly("raw", &DynamicEnumWrapper::raw, "Raw integer value of the enum.")
      .def("__str__", &DynamicEnumWrapper::toString)
      .def(
          "__eq__",
          [](const DynamicEnumWrapper& self, const DynamicEnumWrapper& other) {
            return self.raw() == other.raw();
          },
          py::is_operator())
      .def(
          "__eq__",
          [](const DynamicEnumWrapper& self, const std::string& name) { return self.enumerant() == name; },
          py::is_operator())
      .def(
          "__eq__", [](const DynamicEnumWrapper& self, uint16_t number) { return self.raw() == number; },
          py::is_operator())
      .def("__hash__", &DynamicEnumWrapper::hash);
}

}  // namespace

void addPythonBindingsForDynamicValue(py::module_& module) {
  bindDynamicStruct(module);
  bindDynamicList(module);
  bindDynamicEnum(module);
  module.def(
      "unwrap",
      [](const py::object& inputValue) -> py::object {
        if (py::isinstance<DynamicStructWrapper>(inputValue)) {
          return inputValue.cast<DynamicStructWrapper&>().unwrap();
        }
        return inputValue;
      },
      "input_value"_a, R"doc(Unwrap a QN result struct.

A DynamicStruct of the generic result form gives its `ok` value, or raises its `err` as the error's
class; any other DynamicStruct gives a new DynamicStruct over the same struct, and any other value is
returned unchanged.)doc");
}

}  // namespace vornak::python
