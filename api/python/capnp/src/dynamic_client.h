#pragma once

// Python `DynamicClient`: the Python side's handle on one client that lives on a context's worker
// thread under its id. The interface's methods show as attributes; calling one sends a request.

#include "api/python/capnp/src/bound_class.h"
#include "api/python/capnp/src/internal_context.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <set>
#include <string>

namespace vornak::python {

class CapnpContext;

// Made only by the system: by a connect and by the registration of a capability found in a result.
// Holds its context strongly, so a context lives while any of its clients (or their method
// callables) does. Once handed to Python it also holds the context's `_CapnpContext`, where the
// garbage collector sees it, and so do its method callables; until then, or when that is gone, it
// is counted as `CapnpContext::heldByPython`. Python threads with the GIL held only.
//
// Closing or destroying the handle queues the client's removal on the worker; both may happen,
// and the worker ignores an id it no longer knows. Neither ever raises: on a closed context the
// failure to queue is logged, and in a process that inherited the context through fork() they do
// nothing (the client is the parent's).
class DynamicClientWrapper {
 public:
  DynamicClientWrapper(std::shared_ptr<CapnpContext> context, ClientInformation information);
  DynamicClientWrapper(const DynamicClientWrapper&) = delete;
  DynamicClientWrapper& operator=(const DynamicClientWrapper&) = delete;
  ~DynamicClientWrapper();

  // A new callable for the method `name` that takes keyword arguments only (`TypeError` for
  // positional ones) and returns an asyncio future of the converted response, made on the loop
  // current at each call; in a process that inherited the context through fork() a call raises
  // `UnavailableError` at once. It holds the context strongly and not this handle. `AttributeError`
  // for a name the interface has no method of. A plain C function object: methods are looked up for
  // every call, and a bound function of pybind11 costs a microsecond to make and more to call.
  pybind11::object getAttribute(const std::string& name) const;

  // The interface's method names, inherited ones included.
  std::set<std::string> getAvailableAttributes() const { return information.methodNames; }

  void close() const;

  ClientId id() const { return information.id; }

  // For the garbage collector (`collectable`): the `_CapnpContext`, which shows what the context
  // holds. There is nothing to drop: the `_CapnpContext` lets go of what it shows. GIL held.
  int visitObjects(visitproc visit, void* arg) const noexcept;
  static void dropObjects(const DynamicClientWrapper& /*client*/) noexcept {}

 private:
  friend pybind11::object toPython(std::unique_ptr<DynamicClientWrapper>&& client);

  std::shared_ptr<CapnpContext> context;
  ClientInformation information;
  pybind11::object standIn;  // null until handed to Python, and when the `_CapnpContext` was gone
};

// A Python `DynamicClient` that owns `client`; how a future or a conversion hands one to Python.
// GIL held.
pybind11::object toPython(std::unique_ptr<DynamicClientWrapper>&& client);

}  // namespace vornak::python

template <>
class pybind11::detail::type_caster<vornak::python::DynamicClientWrapper>
    : public vornak::python::ConstructedInstanceCaster<vornak::python::DynamicClientWrapper> {};
