#include "api/python/capnp/src/dynamic_server_wrapper.h"

#include "api/python/capnp/src/asyncio/gil.h"
#include "api/python/capnp/src/python_context.h"

#include <utility>

namespace vornak::python {

DynamicServerWrapper::DynamicServerWrapper(std::shared_ptr<CapnpContext> context,
                                           ServerInformation information, PythonCallback callback)
    : context(CapnpContext::heldByPython(std::move(context))),
      information(information),
      callback(std::move(callback)) {}

DynamicServerWrapper::~DynamicServerWrapper() {
  context->unregister(information.id);
  // Not left to the worker, which would bury them until its factory next creates an object: they
  // may refer back to this context and keep it alive.
  if (holdsGil()) {
    dropObjects();
  }
}

// `visit` and `arg`: the names Py_VISIT uses.
int DynamicServerWrapper::visitObjects(visitproc visit, void* arg) const noexcept {
  Py_VISIT(standIn.ptr());
  return callback.visitObjects(visit, arg, PythonCallback::Owned::all);
}

void DynamicServerWrapper::dropObjects() const noexcept {
  callback.dropObjects(PythonCallback::Owned::all);
}

void DynamicServerWrapper::close() const {
  context->unregister(information.id);
}

pybind11::object toPython(std::unique_ptr<DynamicServerWrapper>&& server) {
  if (auto standIn = server->context->standIn()) {
    server->standIn = std::move(standIn);
    server->context = server->context->shared_from_this();  // no longer counted
  }
  return pybind11::cast(std::move(server));
}

}  // namespace vornak::python
