#pragma once

// Python `DynamicServer`: the Python side's handle on one server that lives on a context's worker
// thread under its id.

#include "api/python/capnp/src/bound_class.h"
#include "api/python/capnp/src/internal_context.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>

namespace vornak::python {

class CapnpContext;

// Made only by the system (`listen`, `create_pipe`). Holds its context strongly, so a context lives
// while any of its servers does. Python threads with the GIL held only.
//
// Closing or destroying the handle queues the server's removal on the worker, which stops its port
// and ends its connections; both may happen, and the worker only logs an id it no longer knows.
// Neither ever raises: on a closed context the failure to queue is logged, and in a process that
// inherited the context through fork() they do nothing (the server is the parent's).
class DynamicServerWrapper {
 public:
  DynamicServerWrapper(std::shared_ptr<CapnpContext> context, ServerInformation information);
  DynamicServerWrapper(const DynamicServerWrapper&) = delete;
  DynamicServerWrapper& operator=(const DynamicServerWrapper&) = delete;
  ~DynamicServerWrapper();

  // The port bound (0 for a pipe); unchanged by `close()`.
  std::uint16_t port() const { return information.port; }

  void close() const;

 private:
  std::shared_ptr<CapnpContext> context;
  ServerInformation information;
};

// A Python `DynamicServer` that owns `server`; how a future hands one to Python. GIL held.
pybind11::object toPython(std::unique_ptr<DynamicServerWrapper>&& server);

}  // namespace vornak::python

template <>
class pybind11::detail::type_caster<vornak::python::DynamicServerWrapper>
    : public vornak::python::ConstructedInstanceCaster<vornak::python::DynamicServerWrapper> {};
