#pragma once

// Python values written into Cap'n Proto dynamic builders. The schema type of the target field or
// element drives each conversion; the Python value is then read the way that type asks for.
//
// Every function here touches Python objects and needs the GIL; the dict form takes it itself, the
// others are called from bindings that hold it. The target builder belongs to the caller and must
// not be used by another thread meanwhile. A failure leaves the target partly written: what was
// converted before it keeps its new value.

#include "api/python/capnp/src/capnp_trait.h"

#include <capnp/dynamic.h>
#include <pybind11/pybind11.h>

#include <string_view>

namespace vornak::python {
class PyHandle;
}  // namespace vornak::python

namespace vornak {

template <>
struct CapnpTrait<pybind11::dict, capnp::DynamicStruct> {
  // Writes every entry of `values`, in the dict's order, into the field of the same name; of two
  // members of one union the later one stays set. Cap'n Proto's own refusals (an unknown field, an
  // unknown enumerant, a value out of range) are logged and rethrown as code 2 "Unable to convert
  // python input. (...)."; every other error passes unchanged.
  static void toCapnp(const pybind11::dict& values, capnp::DynamicStruct::Builder target);
};

// The keyword arguments of a request, converted on the worker thread: takes the GIL, reads the
// handle's object as `dict(obj)` does and converts it as above. While the interpreter is finalizing
// nothing can be read, so the request fails with `PythonCapnpErrc::Unavailable` instead of going out
// with empty parameters. A handle whose object is gone fails with "Underlying python object is no
// longer accessible".
template <>
struct CapnpTrait<python::PyHandle, capnp::DynamicStruct> {
  static void toCapnp(const python::PyHandle& values, capnp::DynamicStruct::Builder target);
};

// Converts `value` into the field `name` of `target`; `None` leaves a non-Void field as it was.
// Cap'n Proto's refusals pass as the `kj::Exception` itself.
void structElementToCapnp(std::string_view name, const pybind11::handle& value,
                          capnp::DynamicStruct::Builder target);

// Converts `value` into element `index` of `target`, which must be below its size.
void listElementToCapnp(unsigned index, const pybind11::handle& value, capnp::DynamicList::Builder target);

}  // namespace vornak
