#include "api/python/capnp/src/dynamic_server_wrapper.h"

#include "api/python/capnp/src/python_context.h"

#include <utility>

namespace vornak::python {

DynamicServerWrapper::DynamicServerWrapper(std::shared_ptr<CapnpContext> context,
                                           ServerInformation information)
    : context(std::move(context)), information(information) {}

DynamicServerWrapper::~DynamicServerWrapper() {
  context->unregister(information.id);
}

void DynamicServerWrapper::close() const {
  context->unregister(information.id);
}

pybind11::object toPython(std::unique_ptr<DynamicServerWrapper>&& server) {
  return pybind11::cast(std::move(server));
}

}  // namespace vornak::python
