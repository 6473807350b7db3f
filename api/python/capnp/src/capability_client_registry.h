#pragma once

#include "io/protocol/capnp/common/easy_message.h"

#include <capnp/dynamic.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <variant>

namespace vornak::python {

// Where a value lies in a message: a field of a struct, or an element of a list. Reading a
// capability out of a message takes a reference to it, and the reference counts of the worker's
// capabilities are not atomic: so a capability is never read on a Python thread. Python code names
// its slot instead, and the worker reads it (`CapabilityClientRegistry::registerCapabilityClient`).
// A slot holds the holder's reader, which refers into the message without any reference count:
// copying or dropping a slot is safe on any thread, and a slot is valid while the message lives and
// its holder is not written.
class ValueSlot {
 public:
  ValueSlot(capnp::DynamicStruct::Reader holder, capnp::StructSchema::Field field)
      : holder(Field{holder, field}) {}
  ValueSlot(capnp::DynamicList::Reader holder, unsigned index) : holder(Element{holder, index}) {}

  // Whether the slot's type is an interface: then only the worker may `read` it. Any thread.
  bool holdsCapability() const;
  // The value in the slot. For a capability (`holdsCapability`), only on the worker of the
  // message's context. Throws KJ's exception for a damaged message.
  capnp::DynamicValue::Reader read() const;

 private:
  struct Field {
    capnp::DynamicStruct::Reader holder;
    capnp::StructSchema::Field field;
  };
  struct Element {
    capnp::DynamicList::Reader holder;
    unsigned index;
  };
  std::variant<Field, Element> holder;
};

// How value objects reach the context they came from without owning it. The context implements it;
// value objects, message roots and callbacks keep only a `std::weak_ptr`, so nothing here keeps a
// context alive, and objects made without a context hold an empty one.
class CapabilityClientRegistry {
 public:
  virtual ~CapabilityClientRegistry() = default;

  // Makes a new client of the capability in `slot` of `message`, keeps `message` alive with that
  // client and returns its Python `DynamicClient`. The worker reads the capability out of the
  // message and keeps every reference to it, so that nothing of it is counted on this thread.
  // Python thread, GIL held; may block until the worker has stored the client. Throws on failure.
  virtual pybind11::object registerCapabilityClient(
      ValueSlot slot, std::shared_ptr<EasyMessage<capnp::DynamicStruct>> message) = 0;

  // Takes over a reference to a message whose last Python view is gone and has it released on the
  // worker thread, so that capabilities inside it die there. Called on whatever thread dropped the
  // last view, with or without the GIL.
  virtual void destroyRootOnWorkerThread(
      std::shared_ptr<EasyMessage<capnp::DynamicStruct>> message) noexcept = 0;

  // Keeps `task`, which runs a call that a callback of this context serves, alive until
  // `releaseServedTask` or until the context closes or is collected, and returns whether it does (a
  // closed or collected context holds nothing): asyncio keeps only weak references to tasks, and a
  // call that waits for something only its own frame refers to would otherwise be collected
  // unanswered. Python thread of the task's loop, GIL held; Python errors propagate.
  virtual bool holdServedTask(const pybind11::handle& task) = 0;
  // Lets go of `task`, which `holdServedTask` held, unless the context let go of it already. GIL
  // held.
  virtual void releaseServedTask(const pybind11::handle& task) noexcept = 0;
};

// `message` behind a pointer whose last release hands it to the context behind `registry`
// (`destroyRootOnWorkerThread`); without a living context the message is released where that
// release happens, and in a process forked from the calling one it is leaked (its capabilities are
// the parent worker's). A pointer that this function made, or any pointer when `registry` names no
// context at all (empty), is returned as it is. Any thread.
std::shared_ptr<EasyMessage<capnp::DynamicStruct>> marshalDestructionToWorkerThread(
    std::shared_ptr<EasyMessage<capnp::DynamicStruct>> message,
    const std::weak_ptr<CapabilityClientRegistry>& registry);

}  // namespace vornak::python
