#pragma once

// Which struct types may carry a capability: what decides whether a message of such a type must be
// released on the worker and may be read only there.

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

}  // namespace vornak::python
