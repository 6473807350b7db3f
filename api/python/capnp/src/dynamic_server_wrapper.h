#pragma once

// Python `DynamicServer`: the Python side's handle on one server that lives on a context's worker
// thread under its id.

#include "api/python/capnp/src/bound_class.h"
#include "api/python/capnp/src/internal_context.h"
#include "api/python/capnp/src/python_callback.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>

namespace vornak::python {

class CapnpContext;

// Made only by the system (`listen`, `create_pipe`). Holds its context strongly, so a context lives
// while any of its servers does. Once handed to Python it also holds the context's `_CapnpContext`,
// where the garbage collector sees it; until then, or when that is gone, it is counted as
// `CapnpContext::heldByPython`. Python threads with the GIL held only.
//
// Closing or destroying the handle queues the server's removal on the worker, which stops its port
// and ends its connections; both may happen, and the worker only logs an id it no longer knows.
// Neither ever raises: on a closed context the failure to queue is logged, and in a process that
// inherited the context through fork() they do nothing (the server is the parent's).
//
// The handle is also what the garbage collector sees of the Python objects that the server keeps
// alive on the worker (its callback's function and Context, which no other Python object shares):
// a cycle through them (a service object that keeps its server, context or client and serves a
// bound method) is collected like any other, the worker's calls finding the function gone once
// the collector has let go of it. Destroyed with the GIL held, the handle lets go of them at once:
// a server serves as long as its handle lives.
class DynamicServerWrapper {
 public:
  // `callback` is a copy of what the server serves with.
  DynamicServerWrapper(std::shared_ptr<CapnpContext> context, ServerInformation information,
                       PythonCallback callback);
  DynamicServerWrapper(const DynamicServerWrapper&) = delete;
  DynamicServerWrapper& operator=(const DynamicServerWrapper&) = delete;
  ~DynamicServerWrapper();

  // The port bound (0 for a pipe); unchanged by `close()`.
  std::uint16_t port() const { return information.port; }

  void close() const;

  // For the garbage collector (`collectable`): the Python objects that the server keeps alive, and
  // the `_CapnpContext`, which shows what the context holds and lets go of it itself. GIL held.
  int visitObjects(visitproc visit, void* arg) const noexcept;
  void dropObjects() const noexcept;

 private:
  friend pybind11::object toPython(std::unique_ptr<DynamicServerWrapper>&& server);

  std::shared_ptr<CapnpContext> context;
  ServerInformation information;
  PythonCallback callback;
  pybind11::object standIn;  // null until handed to Python, and when the `_CapnpContext` was gone
};

// A Python `DynamicServer` that owns `server`; how a future hands one to Python. GIL held.
pybind11::object toPython(std::unique_ptr<DynamicServerWrapper>&& server);

}  // namespace vornak::python

template <>
class pybind11::detail::type_caster<vornak::python::DynamicServerWrapper>
    : public vornak::python::ConstructedInstanceCaster<vornak::python::DynamicServerWrapper> {};
