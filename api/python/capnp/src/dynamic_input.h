#pragma once

// Python values written into Cap'n Proto dynamic builders. The schema type of the target field or
// element drives each conversion; the Python value is then read the way that type asks for.
//
// Every function here touches Python objects and needs the GIL; the dict form takes it itself, the
// others are called from bindings that hold it. The target builder belongs to the caller and must
// not be used by another thread meanwhile.
//
// User code runs during a conversion (`__index__`, `__float__`, `__str__`, `__iter__`, buffer
// export). Every Python container is walked as a private snapshot that holds its keys and values,
// so such code may change or empty what it was given without harm.
//
// A value is refused with code 5 when any struct or list of it would land deeper than
// `maxNestingDepth` levels in its message, counted as Cap'n Proto's reader counts them from the
// level of the target, which each entry point takes (value_limits.h): what is written can always be
// read back.

#include "api/python/capnp/src/capability_client_registry.h"
#include "api/python/capnp/src/capnp_trait.h"

#include <capnp/dynamic.h>
#include <kj/function.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string_view>

namespace vornak::python {
class PyHandle;

// The message that a conversion writes into, as far as capabilities are concerned: the context
// whose worker serves the message (empty for a message of no context), and what keeps the
// message's schema alive. A `Callback` written into an interface field or element becomes a server
// of that field's interface, which keeps the schema alive with it; a `Callback` registered on
// another context is refused, since its calls would be served on this context's worker with
// parameters bound to the other one.
struct MessageOwner {
  std::weak_ptr<CapabilityClientRegistry> context;
  std::shared_ptr<void> schemaKeepAlive;
};
}  // namespace vornak::python

namespace vornak {

template <>
struct CapnpTrait<pybind11::dict, capnp::DynamicStruct> {
  // Writes every entry of `values`, in the dict's order, into the field of the same name; of two
  // members of one union the later one stays set. Cap'n Proto's own refusals (an unknown field, an
  // unknown enumerant, a value out of range) are logged and rethrown as code 2 "Unable to convert
  // python input. (...)."; every other error passes unchanged, a lack of memory that KJ reports
  // (`isOutOfMemory`) included. A failure leaves `target` partly written, so it is meant for a
  // struct that is discarded on failure (a new message, a call's results). `target` lies at
  // `targetLevel` of its message (`rootLevel` for a root, `rpcPayloadLevel` for a call's results).
  // This and the two writers below run the program's own Python code (`RunsPythonCodeScope`): a
  // thread other than the exiting one that calls them once the program's exit began stops there.
  static void toCapnp(const pybind11::dict& values, capnp::DynamicStruct::Builder target,
                      unsigned targetLevel, const python::MessageOwner& owner);
};

// The keyword arguments of a request, converted on the worker thread: takes the GIL once, reads the
// handle's object as `dict(obj)` does, calls `makeTarget` with the words that the arguments are
// expected to take beyond a struct of `schema` (the lists given as buffers, the texts and data at
// the top level: enough for a request's first segment to hold them) and converts into the struct of
// `schema` that it returns, as above, counting levels from where the parameters lie in the RPC
// message (`rpcPayloadLevel`). While the interpreter is finalizing nothing can be read, so
// the request fails with `PythonCapnpErrc::Unavailable` instead of going out with empty parameters,
// and `makeTarget` is not called. A handle whose object is gone fails with "Underlying python object
// is no longer accessible".
template <>
struct CapnpTrait<python::PyHandle, capnp::DynamicStruct> {
  static void toCapnp(const python::PyHandle& values, capnp::StructSchema schema,
                      kj::FunctionParam<capnp::DynamicStruct::Builder(uint64_t)> makeTarget,
                      const python::MessageOwner& owner);
};

// Converts `value` into `field` of `target`, a field of its schema, which lies at `targetLevel` of
// its message; `None` leaves a non-Void field as it was. All or nothing: a failure leaves the
// message as it was. Cap'n Proto's refusals pass as the `kj::Exception` itself. A write that would
// drop a capability held in the message is refused with code 5 before anything is converted
// (`checkNoCapabilityReplaced`, capability_scan.h).
void structElementToCapnp(capnp::StructSchema::Field field, const pybind11::handle& value,
                          capnp::DynamicStruct::Builder target, unsigned targetLevel,
                          const python::MessageOwner& owner);

// Converts `value` into element `index` of `target`, which must be below its size and lies at
// `targetLevel` of its message. All or nothing, like `structElementToCapnp`.
void listElementToCapnp(unsigned index, const pybind11::handle& value, capnp::DynamicList::Builder target,
                        unsigned targetLevel, const python::MessageOwner& owner);

}  // namespace vornak
