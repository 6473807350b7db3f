#pragma once

// The Cap'n Proto capability server behind every interface that Python serves: on a TCP port or a
// pipe (with the loaded schema of the interface), and for a `Callback` written into an interface
// field or list element of a message.

#include "api/python/capnp/src/capability_scan.h"
#include "api/python/capnp/src/python_callback.h"
#include "api/python/capnp/src/schema_loader.h"

#include <capnp/dynamic.h>
#include <kj/async.h>

#include <memory>

namespace vornak::python {

// Owned by Cap'n Proto (made on the KJ heap and turned into a local capability client) and used on
// the worker thread that serves it; may be made on a Python thread while a value is converted there.
// Calls are not cancellable: a call waits for Python's answer even when its caller has gone. The
// server survives every failure of a call and goes on serving.
class DynamicServer final : public capnp::DynamicCapability::Server {
 public:
  // For a `Callback` in a message: `interface` points into the message's schema loader, which
  // `schemaKeepAlive` keeps alive as long as the server. `getTheSchema` goes to Python. The server
  // takes handles of its own (`PythonCallback::heldNatively`), so GIL held; throws as that does.
  DynamicServer(capnp::InterfaceSchema interface, std::shared_ptr<void> schemaKeepAlive,
                PythonCallback callback);
  // For listen, pipe and single-stream serving: `getTheSchema` of the reflection interface is
  // answered from `schema` without Python.
  DynamicServer(std::shared_ptr<InterfaceSchemaWrapper> schema, PythonCallback callback);

  // Worker thread. `getTheSchema` with a loaded schema is answered at once (a failure fails the call
  // without a log line). Any other call goes to `PythonCallback::submit` with a copy of its
  // parameters and completes with the results Python fulfils with. A KJ failure (Python's
  // rejection, a dropped `Fulfiller`) is logged at status severity ("Error in PythonCallback: ...")
  // and returned to the caller as it is; a lack of memory, or a call that arrives while the worker's
  // memory reserve is spent (Python never sees it), fails it as OVERLOADED "Out of memory"; any
  // other failure is logged at error severity and returned as DISCONNECTED "Unknown error".
  kj::Promise<void> call(capnp::InterfaceSchema::Method method,
                         capnp::CallContext<capnp::DynamicStruct, capnp::DynamicStruct> context) override;

 private:
  std::shared_ptr<InterfaceSchemaWrapper> schema;  // empty for a `Callback` in a message
  // The schema loader of the served interface: the schema's own, or the message's.
  std::shared_ptr<void> schemaKeepAlive;
  PythonCallback callback;
  // Which parameter structs may hold a capability; the schemas live as long as the server.
  CapabilityScan capabilityParams;
};

}  // namespace vornak::python
