/*
 * Turns attribute access on a Python client handle into requests on the context's worker.
 * `getAttribute` packs the context, client id and method name into a C function, and calling that
 * runs `callBoundMethod`, which sends the keyword arguments and returns the future. `toPython`
 * changes how the handle keeps its context alive just before Python takes it over.
 */
#include "api/python/capnp/src/dynamic_client.h"

#include "api/python/capnp/src/c_function.h"
#include "api/python/capnp/src/error.h"
#include "api/python/capnp/src/python_context.h"

#include <fmt/format.h>

#include <utility>

namespace vornak::python {

namespace py = pybind11;

DynamicClientWrapper::DynamicClientWrapper(std::shared_ptr<CapnpContext> context,
                                           ClientInformation information)
    : context(CapnpContext::heldByPython(std::move(context))), information(std::move(information)) {}

DynamicClientWrapper::~DynamicClientWrapper() {
  context->unregister(information.id);
}

namespace {

// What a method attribute calls.
struct BoundMethod {
  std::shared_ptr<CapnpContext> context;
  ClientId id;
  std::string method;
};

// Called from C, so no exception may leave it: each becomes the current Python error, signalled by
// returning null.
PyObject* callBoundMethod(PyObject* self, PyObject* arguments, PyObject* keywords) noexcept {
  try {
    const auto& bound = cFunctionState<BoundMethod>(self);
    if (PyTuple_GET_SIZE(arguments) != 0) {
      throw py::type_error(fmt::format("{}() takes keyword arguments only.", bound.method));
    }
    // Comes before any event loop or future is made: fork() copies only the calling thread, so a
    // child has no worker to complete one.
    bound.context->requireOwningProcess();
    // Short of memory before the call is queued, it fails as one that finds the worker's reserve
    // spent.
    auto notSent = [] { return std::string(CapnpThreadInternalContext::callNotSent); };
    // `keywords` is null when a call passes none, and becomes an empty dict.
    auto send = [&bound, keywords] {
      auto kwargs = keywords != nullptr ? py::reinterpret_borrow<py::kwargs>(keywords) : py::kwargs();
      return bound.context->send(bound.context->createEventLoop(), bound.id, bound.method, std::move(kwargs));
    };
    return namingLackOfMemory(notSent, send).release().ptr();
  } catch (...) {
    py::detail::try_translate_exceptions();
    return nullptr;
  }
}

// Python keeps a pointer to this definition in each function made from it, so it needs static
// storage.
PyMethodDef boundMethodDefinition{
    "method", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&callBoundMethod)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

}  // namespace

py::object DynamicClientWrapper::getAttribute(const std::string& name) const {
  if (!information.methodNames.contains(name)) {
    throw py::attribute_error(fmt::format("No interface method {} found.", name));
  }
  return makeCFunction(boundMethodDefinition, "vornak.python.method",
                       std::make_unique<BoundMethod>(BoundMethod{context, information.id, name}), standIn);
}

void DynamicClientWrapper::close() const {
  context->unregister(information.id);
}

// `visit` and `arg`: the names Py_VISIT uses.
int DynamicClientWrapper::visitObjects(visitproc visit, void* arg) const noexcept {
  // Accepts null, and returns early from this function if `visit` gives a nonzero result.
  Py_VISIT(standIn.ptr());
  return 0;
}

py::object toPython(std::unique_ptr<DynamicClientWrapper>&& client) {
  if (auto standIn = client->context->standIn()) {
    client->standIn = std::move(standIn);
    client->context = client->context->shared_from_this();  // no longer counted
  }
  return py::cast(std::move(client));
}

}  // namespace vornak::python
