/*
 * Registers the `serialize` submodule, whose functions forward to the conversions of the same
 * purpose in C++. Text inputs travel in `TextArgument`, a view tagged with its form, and a type
 * caster of its own fills it from the Python argument. The tag changes only the signature that
 * Python shows; the function called decides how the content is read. Overloads are told apart by
 * which caster accepts the argument.
 */
#include "api/python/capnp/src/serialize_binding.h"

#include "api/python/capnp/src/python_capnp_errc.h"
#include "api/python/capnp/src/serialize.h"
#include "core/exception.h"

#include <string_view>

namespace vornak::python {
namespace {

// A text argument: a `str` is read as its UTF-8 encoding, `bytes` as they are. Its signature shows
// the form that the argument is for: `str` for JSON text, `bytes` for a packed message.
enum class TextForm { json, packed };

// The form exists only in the type. It makes `JsonText` and `PackedBytes` distinct, so that each
// gets its own signature text from one caster template.
template <TextForm form>
struct TextArgument {
  std::string_view content;  // valid while the argument lives
};

using JsonText = TextArgument<TextForm::json>;
using PackedBytes = TextArgument<TextForm::packed>;

}  // namespace
}  // namespace vornak::python

// Has to stand in pybind11's namespace and ahead of the bindings below, whose lambdas instantiate
// it; a specialization declared after that first use would be ill-formed.
template <vornak::python::TextForm form>
struct pybind11::detail::type_caster<vornak::python::TextArgument<form>> {
  // The macro declares the member `value` that `load` fills. `const_name` picks its first text
  // when the condition holds, so `packed` shows "bytes" and `json` shows "str".
  PYBIND11_TYPE_CASTER(vornak::python::TextArgument<form>,
                       const_name<form == vornak::python::TextForm::packed>("bytes", "str"));

  bool load(handle source, bool convert) {
    // A str that UTF-8 cannot encode is text of the wrong kind, not an argument of the wrong type:
    // it is refused as other text that is not UTF-8 is, rather than left to match no overload.
    if (PyUnicode_Check(source.ptr()) != 0 && PyUnicode_AsUTF8AndSize(source.ptr(), nullptr) == nullptr) {
      // The failed encoding left a Python error pending. It is cleared so that the exception
      // thrown next is the only one in flight.
      PyErr_Clear();
      vornak::throwError(vornak::python::PythonCapnpErrc::BadRequest,
                         "The input is no valid Unicode text: a str holding a lone surrogate, which UTF-8 "
                         "cannot encode.");
    }
    if (!text.load(source, convert)) {
      return false;
    }
    // Only the view is copied. The characters stay in the Python object (a str caches its UTF-8
    // form), so large inputs are not duplicated here and the view must not be kept past the call.
    value.content = cast_op<std::string_view>(text);
    return true;
  }

 private:
  make_caster<std::string_view> text;
};

namespace vornak::python {

namespace py = pybind11;
using namespace pybind11::literals;

void addPythonBindingsForSerialization(py::module_& module) {
  // `to_json` has a dict and a bytes overload and none for text, so a str matches neither and
  // raises `TypeError`. No function here has a call guard that releases the GIL, which the
  // conversions need.
  auto serialize = module.def_submodule("serialize", R"doc(Serialization module.

Converts between Python dicts, JSON text, packed Cap'n Proto bytes and DynamicStruct objects under a
SchemaLoader. Every function takes the input, the SchemaLoader and the id of the struct the input
holds; the input must match that struct, and an exception is raised otherwise (KeyError for an id
the schema does not hold).
)doc");

  // Overloads of one name are tried in the order registered.
  serialize
      .def("to_json",
           py::overload_cast<const py::dict&, const SchemaLoaderWrapper&, unsigned long long>(&toJson),
           "input_value"_a, "schema"_a, "struct_id"_a, R"doc(Convert a python dictionary to a JSON string.

The dictionary must match the struct in the schema loader; an exception is raised otherwise.
)doc")
      .def("to_json",
           py::overload_cast<const py::bytes&, const SchemaLoaderWrapper&, unsigned long long>(&toJson),
           "input_value"_a, "schema"_a, "struct_id"_a,
           R"doc(Convert a packed Cap'n Proto message to a JSON string.

The message must hold the struct in the schema loader; an exception is raised otherwise.
)doc")
      .def(
          "from_json",
          [](JsonText input, const SchemaLoaderWrapper& schema, unsigned long long structId) {
            // Bytes are accepted here too, despite the `str` in the signature, and are read as
            // JSON text.
            return fromJson(input.content, schema, structId);
          },
          "input_value"_a, "schema"_a, "struct_id"_a,
           R"doc(Convert a json string to a dynamic struct

The text must match the struct in the schema loader; an exception is raised otherwise. A struct of
the generic result form returns its unwrapped value instead, or raises its error.
)doc")
      .def("to_packed_capnp",
           py::overload_cast<const py::dict&, const SchemaLoaderWrapper&, unsigned long long>(&toPackedCapnp),
           "input_value"_a, "schema"_a, "struct_id"_a,
           R"doc(Convert a python dictionary to a packed Cap'n Proto message.

The dictionary must match the struct in the schema loader; an exception is raised otherwise.
)doc")
      .def(
          "to_packed_capnp",
          [](JsonText input, const SchemaLoaderWrapper& schema, unsigned long long structId) {
            // Reached when the argument is no dict. Bytes given to this function are therefore
            // parsed as JSON, while the same bytes given to `to_json` are read as a packed
            // message.
            return toPackedCapnp(input.content, schema, structId);
          },
          "input_value"_a, "schema"_a, "struct_id"_a,
           R"doc(Convert a json string to a packed Cap'n Proto message.

The text must match the struct in the schema loader; an exception is raised otherwise.
)doc")
      .def(
          "from_packed_capnp",
          [](PackedBytes input, const SchemaLoaderWrapper& schema, unsigned long long structId) {
            // A str also loads, as its UTF-8 encoding: the character U+0080 arrives as the two
            // bytes c2 80, not as one byte 80. Packed data therefore belongs in bytes.
            return fromPackedCapnp(input.content, schema, structId);
          },
          "input_value"_a, "schema"_a, "struct_id"_a,
           R"doc(Convert a packed Cap'n Proto message to a dynamic struct.

The message must hold the struct in the schema loader; an exception is raised otherwise. A struct of
the generic result form returns its unwrapped value instead, or raises its error.
)doc")
      .def("from_dict", &fromDict, "input_value"_a, "schema"_a, "struct_id"_a,
           R"doc(Convert a python dictionary to a dynamic struct.

The dictionary must match the struct in the schema loader; an exception is raised otherwise. A struct
of the generic result form returns its unwrapped value instead, or raises its error.
)doc");
}

}  // namespace vornak::python
