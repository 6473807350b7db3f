#include "api/python/capnp/src/capability_scan.h"

#include <algorithm>
#include <vector>

namespace vornak::python {
namespace {

// Whether a value of `type` may hold a capability; `seen` holds the structs already walked, which
// ends the walk of recursive types.
bool typeMayHoldCapabilities(const capnp::Type& type, std::vector<capnp::StructSchema>& seen) {
  switch (type.which()) {
    case capnp::schema::Type::INTERFACE:
    case capnp::schema::Type::ANY_POINTER:
      return true;
    case capnp::schema::Type::LIST:
      return typeMayHoldCapabilities(type.asList().getElementType(), seen);
    case capnp::schema::Type::STRUCT: {
      const auto structType = type.asStruct();
      if (std::find(seen.begin(), seen.end(), structType) != seen.end()) {
        return false;
      }
      seen.push_back(structType);
      for (const auto field : structType.getFields()) {
        if (typeMayHoldCapabilities(field.getType(), seen)) {
          return true;
        }
      }
      return false;
    }
    default:
      return false;
  }
}

}  // namespace

bool CapabilityScan::mayHoldCapabilities(capnp::StructSchema schema) {
  for (const auto& [type, may] : known) {
    if (type == schema) {
      return may;
    }
  }
  std::vector<capnp::StructSchema> seen;
  const bool may = typeMayHoldCapabilities(capnp::Type(schema), seen);
  known.emplace_back(schema, may);
  return may;
}

}  // namespace vornak::python
