#include "api/python/capnp/src/python_context_binding.h"

#include "api/python/capnp/src/bound_class.h"
#include "api/python/capnp/src/python_context.h"
#include "device/types/device_serial.h"
#include "io/protocol/session/client/destination_params.h"

#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vornak::python {

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using OptionalSchema = std::optional<std::shared_ptr<InterfaceSchemaWrapper>>;

// Python `_CapnpContext`: holds one reference to its context, which lives on while client handles
// or their method callables hold it too. Python threads with the GIL held. Every operation first
// refuses a process that inherited the context through fork(), before it touches the context. What
// the garbage collector sees of the context's worker it sees through this object.
class CapnpContextWrapper {
 public:
  CapnpContextWrapper() : context(CapnpContext::make()) {}
  CapnpContextWrapper(const CapnpContextWrapper&) = delete;
  CapnpContextWrapper& operator=(const CapnpContextWrapper&) = delete;
  ~CapnpContextWrapper() { context->setStandIn(nullptr); }

  py::object connect(const std::string& host, uint16_t port, uint32_t timeout, OptionalSchema schema) {
    return startConnect("connect", PlainConnectionProvider(host, port, std::chrono::milliseconds(timeout)),
                        std::move(schema));
  }

  py::object connectKaltra(const std::string& host, uint16_t port, const DestinationParams& destination,
                           uint32_t timeout, OptionalSchema schema) {
    return startConnect("connectKaltraDevice",
                        KaltraConnectionProvider(host, port, destination, std::chrono::milliseconds(timeout)),
                        std::move(schema));
  }

  py::object listen(const std::string& host, uint16_t port, const py::object& callback,
                    std::shared_ptr<InterfaceSchemaWrapper> schema) {
    context->requireOwningProcess();
    standForContext();
    auto loop = context->createEventLoop();
    return context->listen(std::move(loop), "listen", host, port, serverCallback(callback), std::move(schema))
        .forwardToFuture();
  }

  py::object createPipe(const py::object& callback, std::shared_ptr<InterfaceSchemaWrapper> schema) {
    context->requireOwningProcess();
    standForContext();
    auto loop = context->createEventLoop();
    return context->createPipe(std::move(loop), "createPipe", serverCallback(callback), std::move(schema))
        .forwardToFuture();
  }

  PythonCallback registerCallback(py::object callback) {
    context->requireOwningProcess();
    return context->registerCallback(std::move(callback));
  }

  void close() { context->close(); }

  // The factory's tracked and buried objects, for the tests that look for leaks.
  std::pair<std::size_t, std::size_t> objectCounts() const {
    return {context->trackedObjects(), context->buriedObjects()};
  }

  // For the garbage collector (`collectable`). GIL held.
  int visitObjects(visitproc visit, void* arg) const noexcept { return context->visitObjects(visit, arg); }
  void dropObjects() const noexcept { context->dropObjects(); }

 private:
  py::object startConnect(std::string name, ConnectionProvider provider, OptionalSchema schema) {
    context->requireOwningProcess();
    standForContext();
    auto loop = context->createEventLoop();
    return context->connect(std::move(loop), std::move(name), std::move(provider), std::move(schema))
        .forwardToFuture();
  }

  // Makes this object known to the context as its stand-in, for the clients and servers that the
  // operation makes (and those their values make): the Python object that pybind11 made for this
  // one, which lives as long as it does.
  void standForContext() { context->setStandIn(py::cast(this, py::return_value_policy::reference).ptr()); }

  // What a server of this context serves: a `Callback`, bound to this context should it come from
  // another one, or any other object registered as one; either way its calls run in copies of the
  // Context current here, where the server is made, as the handlers of asyncio's own servers do,
  // and the server holds what it serves with alone (see `DynamicServerWrapper`).
  PythonCallback serverCallback(const py::object& callback) {
    if (py::isinstance<PythonCallback>(callback)) {
      return callback.cast<const PythonCallback&>().servedBy(context);
    }
    return context->registerCallback(callback);
  }

  std::shared_ptr<CapnpContext> context;
};

constexpr uint32_t defaultTimeout = 5000;

}  // namespace
}  // namespace vornak::python

template <>
class pybind11::detail::type_caster<vornak::python::CapnpContextWrapper>
    : public vornak::python::ConstructedInstanceCaster<vornak::python::CapnpContextWrapper> {};
template <>
class pybind11::detail::type_caster<vornak::DestinationParams>
    : public vornak::python::ConstructedInstanceCaster<vornak::DestinationParams> {};

namespace vornak::python {

void addPythonBindingsForContext(py::module_& module) {
  py::class_<DestinationParams>(module, "DestinationParams")
      .def_static(
          "qn_connection", [] { return DestinationParams::qnConnection(QN_API_LEVEL_6); },
          "Create the destination params for a connection to a Kaltra Orchestrator.\n\n"
          "Returns:\n"
          "    Destination parameters for the connection.")
      .def_static(
          "device_connection",
          [](const std::string& deviceId, const std::string& interface) {
            return DestinationParams::deviceConnection(
                DeviceSerial::fromPath(deviceId),
                orchestrator::DeviceConnectionSettings{interface, orchestrator::AutoLaunch(true),
                                                       QN_API_LEVEL_6});
          },
          "device_id"_a, "interface"_a = "",
          "Create the destination params for a connection to a device.\n\n"
          "Args:\n"
          "    device_id: The device serial.\n"
          "    interface: The interface that data server should use to\n"
          "        establish the connection. If empty the data server will\n"
          "        use the default interface. (default = \"\")\n\n"
          "Returns:\n"
          "    Destination parameters for the connection.");

  py::class_<CapnpContextWrapper>(module, "_CapnpContext",
                                  collectable<CapnpContextWrapper, &CapnpContextWrapper::visitObjects,
                                              &CapnpContextWrapper::dropObjects>())
      .def(py::init<>())
      .def("connect", &CapnpContextWrapper::connect, "host"_a, "port"_a, "timeout"_a = defaultTimeout,
           "schema"_a = py::none())
      .def("connect_kaltra", &CapnpContextWrapper::connectKaltra, "host"_a, "port"_a, "destination"_a,
           "timeout"_a = defaultTimeout, "schema"_a = py::none())
      // A server needs its schema: None is refused here, before anything is started, rather than
      // reaching the worker as an empty schema. A callback may be any object (None included); one
      // that cannot be called fails the calls it serves.
      .def("listen", &CapnpContextWrapper::listen, "host"_a, "port"_a, "callback"_a,
           "schema"_a.none(false))
      .def("create_pipe", &CapnpContextWrapper::createPipe, "server_callback"_a,
           "schema"_a.none(false))
      .def("register_callback", &CapnpContextWrapper::registerCallback, "callback"_a)
      .def("close", &CapnpContextWrapper::close)
      .def("_object_counts", &CapnpContextWrapper::objectCounts);

  // Runs before the interpreter finalizes, while the workers may still take the GIL.
  py::module_::import("atexit").attr("register")(py::cpp_function(&CapnpContext::closeAll));
}

}  // namespace vornak::python
