#pragma once

// Cap'n Proto values turned into Python values. The message roots themselves are made by
// `DynamicStructWrapper::createRoot` (declared with the class, defined in message_root.cpp).

#include "api/python/capnp/src/capability_client_registry.h"
#include "api/python/capnp/src/dynamic_value_wrapper.h"

#include <capnp/dynamic.h>
#include <kj/function.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <string_view>

namespace vornak::python {

// What a value read from a message is called in error messages: a struct field by its name, or
// (with an empty name) a list element by its index.
struct ValueName {
  std::string_view field;
  unsigned index = 0;

  // `Field "label"` or `List element 3`.
  std::string describe() const;
};

// The step by which a value is reached from the struct or list that holds it (a field index or an
// element index), and the holder's path: what a view made while the message is read-only keeps.
// `level` is the value's level in the message (value_limits.h), which its view keeps.
struct ValueStep {
  const SharedPath& holder;
  unsigned step;
  unsigned level;
};

// Whether a Cap'n Proto builder of `value`, a struct or a list, can be taken without changing the
// message. Cap'n Proto moves a struct stored smaller than its schema, and a struct list stored with
// smaller elements or as a list of primitives, into a new place when a builder takes it. An empty
// list needs no builder at all and counts as not.
bool buildsInPlace(capnp::DynamicValue::Reader value);

// The Python value of the Cap'n Proto value in `slot` of `message`: numbers, text and bytes as
// Python objects; lists, enums and structs as views sharing `message` (a `Complex` as `complex`);
// capabilities as clients registered through `registry`, which the worker reads out of the message
// (this thread never holds a reference to one). A struct or list view is writable when
// `builderOf()` gives the value's builder; it is called only when `buildsInPlace(value)`. A view
// keeps the level that `place` gives it and, while the message is read-only, its path. Text that
// is not UTF-8 raises code 5 naming `name`; a lack of memory raises `MemoryError` naming the object
// that could not be made and `name` (`lackOfMemoryNamed`); the system's other errors propagate
// unchanged, and any other failure becomes code 6 with the caught text. Nothing is left behind on
// failure, and the message is never changed. Python thread, GIL held.
pybind11::object dynamicValueToPython(ValueSlot slot,
                                      kj::FunctionParam<kj::Maybe<capnp::DynamicValue::Builder>()> builderOf,
                                      ValueName name, ValueStep place, const SharedMessage& message,
                                      const std::weak_ptr<CapabilityClientRegistry>& registry);

// The whole of `message` packed (`EasyMessage::toPackedCapnp`) as a new `bytes` object of exactly
// the packed size, into which the bytes are written once; short of memory, `MemoryError` naming the
// message's size. GIL held.
pybind11::bytes packedBytesOf(const EasyMessage<capnp::DynamicStruct>& message);

}  // namespace vornak::python
