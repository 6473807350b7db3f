#pragma once

#include "io/protocol/capnp/common/easy_message.h"

#include <capnp/dynamic.h>
#include <pybind11/pybind11.h>

#include <memory>

namespace vornak::python {

// How value objects reach the context they came from without owning it. The context implements it;
// value objects, message roots and callbacks keep only a `std::weak_ptr`, so nothing here keeps a
// context alive, and objects made without a context hold an empty one.
class CapabilityClientRegistry {
 public:
  virtual ~CapabilityClientRegistry() = default;

  // Makes a new client of the capability held in `value` (read from `message`), keeps `message`
  // alive with that client and returns its Python `DynamicClient`. Python thread, GIL held; may
  // block until the worker has stored the client. Throws on failure.
  virtual pybind11::object registerCapabilityClient(
      capnp::DynamicValue::Reader value, std::shared_ptr<EasyMessage<capnp::DynamicStruct>> message) = 0;

  // Takes over a reference to a message whose last Python view is gone and has it released on the
  // worker thread, so that capabilities inside it die there. Called on whatever thread dropped the
  // last view, with or without the GIL.
  virtual void destroyRootOnWorkerThread(
      std::shared_ptr<EasyMessage<capnp::DynamicStruct>> message) noexcept = 0;
};

// `message` behind a pointer whose last release hands it to the context behind `registry`
// (`destroyRootOnWorkerThread`); without a living context the message is released where that
// release happens. A pointer that this function made, or any pointer when `registry` names no
// context at all (empty), is returned as it is. Any thread.
std::shared_ptr<EasyMessage<capnp::DynamicStruct>> marshalDestructionToWorkerThread(
    std::shared_ptr<EasyMessage<capnp::DynamicStruct>> message,
    const std::weak_ptr<CapabilityClientRegistry>& registry);

}  // namespace vornak::python
