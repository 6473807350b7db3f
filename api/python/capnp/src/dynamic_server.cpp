#include "api/python/capnp/src/dynamic_server.h"

#include "api/python/capnp/src/python_capnp_errc.h"
#include "logging/src/logger.h"
#include "vornak/utils/kj/memory_reserve.h"

#include <kj/debug.h>

#include <cstdint>
#include <new>
#include <utility>

namespace vornak::python {
namespace {

using logging::Severity;
using logging::detail::LogRecord;

constexpr std::uint64_t reflectionInterfaceId = 0xf9a52e68104bc776;
constexpr std::uint16_t getTheSchemaOrdinal = 0;

std::uint64_t interfaceIdOf(const capnp::InterfaceSchema::Method& method) {
  return method.getContainingInterface().getProto().getId();
}

}  // namespace

DynamicServer::DynamicServer(capnp::InterfaceSchema interface, std::shared_ptr<void> schemaKeepAlive,
                             PythonCallback callback)
    : capnp::DynamicCapability::Server(interface),
      schemaKeepAlive(std::move(schemaKeepAlive)),
      callback(callback.heldNatively()) {}

DynamicServer::DynamicServer(std::shared_ptr<InterfaceSchemaWrapper> schema, PythonCallback callback)
    : capnp::DynamicCapability::Server(schema->getInterface()),
      schema(schema),
      schemaKeepAlive(schema->getImpl()),
      callback(std::move(callback)) {}

kj::Promise<void> DynamicServer::call(
    capnp::InterfaceSchema::Method method,
    capnp::CallContext<capnp::DynamicStruct, capnp::DynamicStruct> context) {
  if (schema && interfaceIdOf(method) == reflectionInterfaceId &&
      method.getOrdinal() == getTheSchemaOrdinal) {
    LogRecord(Severity::status, "Automatically responding to getTheSchema request with loaded schema");
    CapnpTrait<InterfaceSchemaWrapper, capnp::DynamicStruct>::toCapnp(
        *schema, context.getResults().get("theSchema").as<capnp::DynamicStruct>());
    co_return;
  }
  try {
    if (!kj_asio::memoryReserveHeld()) {
      throw std::bad_alloc();  // served, the call would take what work under way needs
    }
    // A copy of its own, so that Python may keep the parameters after the call has ended.
    auto params = std::make_shared<EasyMessage<capnp::DynamicStruct>>(
        EasyMessage<capnp::DynamicStruct>::fromReader(context.getParams(), schemaKeepAlive));
    const bool handBack = capabilityParams.mayHoldCapabilities(method.getParamType());
    CallResults results = co_await callback.submit(method, std::move(params), handBack);
    context.setResults(results.getReader());
  } catch (const kj::Exception& exception) {
    LogRecord(Severity::status, "Error in PythonCallback: {}", quotedDescription(exception));
    throw;
  } catch (const std::bad_alloc&) {
    // A lack of memory fails this call alone: the caller may come back, and the connection and
    // every other call on it go on.
    kj::throwFatalException(KJ_EXCEPTION(OVERLOADED, "Out of memory"));
  } catch (...) {
    LogRecord(Severity::error, "Unkown Error in PythonCallback. Shutting down server.");
    kj::throwFatalException(KJ_EXCEPTION(DISCONNECTED, "Unknown error"));
  }
}

}  // namespace vornak::python
