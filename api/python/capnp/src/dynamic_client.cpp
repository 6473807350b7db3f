#include "api/python/capnp/src/dynamic_client.h"

#include "api/python/capnp/src/python_context.h"

#include <fmt/format.h>

#include <utility>

namespace vornak::python {

namespace py = pybind11;

DynamicClientWrapper::DynamicClientWrapper(std::shared_ptr<CapnpContext> context,
                                           ClientInformation information)
    : context(std::move(context)), information(std::move(information)) {}

DynamicClientWrapper::~DynamicClientWrapper() {
  context->unregister(information.id);
}

py::cpp_function DynamicClientWrapper::getAttribute(const std::string& name) const {
  if (!information.methodNames.contains(name)) {
    throw py::attribute_error(fmt::format("No interface method {} found.", name));
  }
  return py::cpp_function([context = context, id = information.id, method = name](py::kwargs kwargs) {
    return context->send(context->createEventLoop(), id, method, std::move(kwargs));
  });
}

void DynamicClientWrapper::close() const {
  context->unregister(information.id);
}

py::object toPython(std::unique_ptr<DynamicClientWrapper>&& client) {
  return py::cast(std::move(client));
}

}  // namespace vornak::python
