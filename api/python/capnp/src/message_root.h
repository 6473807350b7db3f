#pragma once

// Cap'n Proto values turned into Python values. The message roots themselves are made by
// `DynamicStructWrapper::createRoot` (declared with the class, defined in message_root.cpp).

#include "api/python/capnp/src/capability_client_registry.h"
#include "api/python/capnp/src/dynamic_value_wrapper.h"

#include <capnp/dynamic.h>
#include <pybind11/pybind11.h>

#include <memory>

namespace vornak::python {

// The Python value of one Cap'n Proto value read from `message`: numbers, text and bytes as Python
// objects; lists, enums and structs as views sharing `message` (a `Complex` as `complex`);
// capabilities as clients registered through `registry`. The system's own errors propagate
// unchanged; any other failure becomes code 6 with the caught text. Nothing is left behind on
// failure. Python thread, GIL held.
pybind11::object dynamicValueToPython(capnp::DynamicValue::Builder value, const SharedMessage& message,
                                      const std::weak_ptr<CapabilityClientRegistry>& registry);

}  // namespace vornak::python
