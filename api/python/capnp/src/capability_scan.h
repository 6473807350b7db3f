#pragma once

// Which struct types may carry a capability: what decides whether a message of such a type must be
// released on the worker and may be read only there. And whether a value in a message holds one:
// what decides whether Python may write over it.

#include <capnp/dynamic.h>
#include <capnp/schema.h>

#include <utility>
#include <vector>

namespace vornak::python {

// Whether values of a struct type may hold a capability (an interface or any-pointer value anywhere
// inside), worked out once per struct. The schemas asked about must outlive the object, which
// remembers them by address. Not synchronised: one thread at a time.
class CapabilityScan {
 public:
  bool mayHoldCapabilities(capnp::StructSchema schema);

 private:
  std::vector<std::pair<capnp::StructSchema, bool>> known;
};

// A write drops from the message's capability table every capability that the value it replaces
// holds, which releases the capability on the writing thread; the capabilities of a message that came
// from the worker are counted there without atomics, so Python must not drop them. These checks find
// capabilities by the message's pointers and the schema alone, never reading one (which would take
// a reference), and throw code 5 "{place} holds a capability, which cannot be replaced from Python."
// when the write would drop one. Every message is checked alike, whatever it came from. The value
// replaced is searched only when its type may hold a capability, recursing once per level that it
// nests: what lies in a builder was written or copied into it under the nesting limits
// (value_limits.h). Any thread that may read the message; throws KJ's exception for a damaged one.

// Before a write of `field` into `holder`: the field's value (for a group, all of it) and, for a
// union member, the member that the write switches away from.
void checkNoCapabilityReplaced(capnp::DynamicStruct::Reader holder, capnp::StructSchema::Field field);
// Before a write of element `index` of `holder`, below its size.
void checkNoCapabilityReplaced(capnp::DynamicList::Reader holder, unsigned index);

// Whether the value that `pointer` leads to is a capability or holds one anywhere inside, whatever
// its type: pointers are followed by their own kind, so an any-pointer value is searched too.
bool holdsCapabilityPointer(capnp::AnyPointer::Reader pointer);

}  // namespace vornak::python
