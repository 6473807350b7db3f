#pragma once

// The worker side of a context: the work items that other threads send to the worker, and the
// state that the worker keeps for them (its clients and servers, their ids, the reasons why clients
// were lost).
//
// Everything declared here except `Work`'s construction and the plain result types lives on the
// worker thread of one context and is touched only there, inside its KJ event loop: no member locks
// anything. Results travel back to other threads only through the fulfillers and promises that the
// work items carry.

#include "api/python/capnp/src/capability_client_registry.h"
#include "api/python/capnp/src/capability_scan.h"
#include "api/python/capnp/src/connection_providers.h"
#include "api/python/capnp/src/python_callback.h"
#include "api/python/capnp/src/schema_loader.h"
#include "core/exception_or.h"
#include "core/move_only_function.h"
#include "core/null_mutex.h"
#include "core/typed_value.h"
#include "io/protocol/capnp/common/easy_message.h"
#include "vornak/utils/kj/async.h"
#include "vornak/utils/kj/fulfiller.h"
#include "vornak/utils/kj/hopefully.h"
#include "vornak/utils/kj/memory_reserve.h"
#include "vornak/utils/kj/precise_timeout.h"
#include "vornak/utils/kj/rpc_client.h"
#include "vornak/utils/kj/rpc_server.h"
#include "vornak/utils/kj/task_set.h"
#include "vornak/utils/kj/tcp_server.h"

#include <capnp/capability.h>
#include <capnp/dynamic.h>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vornak::python {

class CapnpThreadInternalContext;
class PyHandle;

// ---------------------------------------------------------------------------------------------
// Work items

// One unit of work for the worker: a named function run once with the worker's internal context.
// Built on any thread, moved into the work queue, run and destroyed on the worker; an item that is
// never run (the worker ended first) is destroyed without running, on the worker or, when the push
// was refused, by whoever made it. The function must not let an exception escape: one that does ends
// the worker thread (exit code 1) and drops every item still queued. Running out of memory is the
// exception: an item that lets `std::bad_alloc` out is logged and dropped, with whatever it holds
// (its fulfiller then cancels what waits for it), and the worker goes on with the next item.
class Work {
 public:
  using Function = utils::ts::MoveOnlyFunction<void(CapnpThreadInternalContext&)>;

  // A literal `name` costs no copy: most items are made once per call.
  Work(Function function, kj_asio::TaskDescription name)
      : function(std::move(function)), name_(std::move(name)) {}

  // Logs "Executing: <name>" at status severity (the line is dropped when it cannot be made), then
  // runs the function; an empty function raises `std::bad_optional_access`.
  void operator()(CapnpThreadInternalContext& context);

  std::string_view name() const noexcept { return name_.text(); }

 private:
  Function function;
  kj_asio::TaskDescription name_;
};

// ---------------------------------------------------------------------------------------------
// Results handed to the Python side (plain values, copied across threads)

struct ClientInformation {
  ClientId id;
  // Every method of the client's interface, inherited ones included, each once.
  std::set<std::string> methodNames;
};

struct ServerInformation {
  ServerId id;
  // The port the server listens on; 0 for a server on a single stream.
  std::uint16_t port = 0;
};

// ---------------------------------------------------------------------------------------------
// Client records

// One client of the worker: the capability on which requests are made and what keeps it usable.
// Either a connected client (its own RPC connection and the schema it was connected with) or a
// capability found in a message (which it keeps alive). Move-only; worker thread.
class ClientContext {
 public:
  // A connected client.
  ClientContext(capnp::DynamicCapability::Client capability, std::unique_ptr<kj_asio::RpcClient> rpcClient,
                std::shared_ptr<InterfaceSchemaWrapper> schema);
  // A capability read from `message`, typed with its interface schema.
  ClientContext(capnp::DynamicCapability::Client capability,
                std::shared_ptr<EasyMessage<capnp::DynamicStruct>> message);
  ClientContext(ClientContext&&) = default;
  ClientContext& operator=(ClientContext&&) = default;
  // Releases the capability, then the message, then the schema, and the connection last.
  ~ClientContext();

  // The method `methodName` of the interface; Cap'n Proto's exception when it has no such method.
  capnp::InterfaceSchema::Method method(kj::StringPtr methodName);

  // A new request for `method`, a method of this client's interface, whose first segment holds the
  // parameter struct and `argumentWords` words more (besides the call's own header); writing beyond
  // that still works and grows the message.
  capnp::Request<capnp::DynamicStruct, capnp::DynamicStruct> newRequest(capnp::InterfaceSchema::Method method,
                                                                        uint64_t argumentWords);

  // What keeps the client's schema alive for a response that outlives the record: the connected
  // schema, or the keep-alive of the message a capability came from (not the message itself).
  std::shared_ptr<void> schemaKeepAlive() const;

  // Whether the results of `method` may hold a capability.
  bool resultsMayHoldCapabilities(capnp::InterfaceSchema::Method method);

 private:
  // Declared in reverse order of destruction.
  std::unique_ptr<kj_asio::RpcClient> rpcClient;
  std::shared_ptr<InterfaceSchemaWrapper> schema;
  std::shared_ptr<EasyMessage<capnp::DynamicStruct>> message;
  capnp::DynamicCapability::Client capability;
  CapabilityScan resultStructs;
};

// ---------------------------------------------------------------------------------------------
// Server records

// One interface that Python serves: a `DynamicServer` as the bootstrap capability of an RPC server,
// fed by a TCP server with accepted connections (listen) or handed one stream (a pipe). The dynamic
// server is owned by the capability that the RPC server and its connections hold. Move-only; made,
// used and destroyed on the worker thread.
class ServerContext {
 public:
  // Serves every connection that `receiver` accepts; the port is read before this returns.
  ServerContext(kj_asio::IoProvider& ioProvider, kj::Own<kj::ConnectionReceiver> receiver,
                PythonCallback callback, std::shared_ptr<InterfaceSchemaWrapper> schema);
  // Serves `stream` alone.
  ServerContext(kj_asio::IoProvider& ioProvider, kj::Own<kj::AsyncIoStream>&& stream, PythonCallback callback,
                std::shared_ptr<InterfaceSchemaWrapper> schema);
  ServerContext(ServerContext&&) = default;
  ServerContext& operator=(ServerContext&&) = default;
  // Stops accepting first, then ends every connection served.
  ~ServerContext();

  // The TCP port accepted on; 0 for a server of one stream.
  std::uint16_t port() const;

 private:
  // Declared in reverse order of destruction: the TCP server refers to the RPC server.
  std::unique_ptr<kj_asio::SingleCapabilityRpcServer> rpcServer;
  std::optional<std::unique_ptr<kj_asio::TcpServer>> tcpServer;
};

// ---------------------------------------------------------------------------------------------
// The worker's context

// The whole state of one worker thread, created by its work loop and handed to every work item.
// Long operations (connect, send, listen) run as tasks of its logging task set and report through
// the fulfiller they were given; operations return at once. Destroying the context releases every
// server and then every client (closing their connections) and then cancels every task still
// running: their fulfillers are dropped unsettled, which the receiving side reports as a
// cancellation.
class CapnpThreadInternalContext {
 public:
  explicit CapnpThreadInternalContext(kj_asio::IoProvider& ioProvider);
  CapnpThreadInternalContext(const CapnpThreadInternalContext&) = delete;
  CapnpThreadInternalContext& operator=(const CapnpThreadInternalContext&) = delete;
  ~CapnpThreadInternalContext();

  kj_asio::IoProvider& ioProvider() noexcept { return io; }

  // --- connecting ---

  // Opens the provider's stream, starts an RPC client on it, checks (with a schema) or fetches
  // (without one) the server's schema through the reflection interface, and stores the client under
  // a new id; `fulfiller` receives the client's id and method names, or the failure. The provider's
  // limit, counted from this call, bounds the whole connect. While the worker's memory reserve is
  // spent it fails at once with `PythonCapnpErrc::MemoryError` "Out of memory: the connection was not
  // opened.". Returns at once.
  void connect(ConnectionProvider&& provider, std::optional<std::shared_ptr<InterfaceSchemaWrapper>> schema,
               utils::Fulfiller<ClientInformation> fulfiller) noexcept;
  // The connect itself, without the race against the limit; it fails with the limit's error rather
  // than store a client once `deadline` has passed. Draws the id only once everything has succeeded.
  kj_asio::Hopefully<ClientInformation> doConnectAndStore(
      ConnectionProvider provider, std::optional<std::shared_ptr<InterfaceSchemaWrapper>> schema,
      std::optional<PreciseDeadline> deadline);

  // --- sending ---

  // What a call that finds no memory to be sent says, after "Out of memory: ".
  static constexpr const char* callNotSent = "the call was not sent.";

  // Calls `methodName` of client `id` with the keyword arguments held by `kwargs` (converted under
  // the GIL; a `Callback` among them must belong to `context`, the context of this worker), or with
  // none, without taking the GIL, when there is no `kwargs`; `fulfiller` receives the response,
  // which keeps the client's schema alive, or the failure. A response whose result struct can hold
  // no capability is read where it arrived, from any thread, and the message handed over goes back
  // to `context`'s worker to be released (`marshalDestructionToWorkerThread`); any other response is
  // a copy. A client found disconnected is removed and its reason remembered. While the worker's
  // memory reserve is spent it fails at once with `PythonCapnpErrc::MemoryError` "Out of memory: the
  // call was not sent.", before it builds anything. Returns at once; `kwargs` is released on the
  // worker when the call ends.
  void send(ClientId id, std::string methodName, std::optional<PyHandle>&& kwargs,
            std::weak_ptr<CapabilityClientRegistry> context,
            utils::Fulfiller<std::shared_ptr<EasyMessage<capnp::DynamicStruct>>> fulfiller) noexcept;
  kj_asio::Hopefully<std::shared_ptr<EasyMessage<capnp::DynamicStruct>>> doSend(
      ClientId id, std::string methodName, std::optional<PyHandle> kwargs,
      std::weak_ptr<CapabilityClientRegistry> context);
  // A request on a live client, sized for its parameters at their defaults. Throws
  // `PythonCapnpErrc::DisconnectError` "Client <id> already disconnected (<reason>). Cannot send any request
  // anymore." for a client removed after a disconnection, and `PythonCapnpErrc::Internal` "Capability <id>
  // not found" for any other id.
  capnp::Request<capnp::DynamicStruct, capnp::DynamicStruct> newRequest(ClientId id,
                                                                        const std::string& methodName);

  // --- serving ---

  // Binds `host` (anything KJ's address parser takes; `port` unless the text names one) and serves
  // `schema`'s interface with `callback` on every accepted connection; `fulfiller` receives the new
  // server's id and the port actually bound, or the failure: `PythonCapnpErrc::ValueError` "Could
  // not resolve hostname '<host>'" for an address KJ cannot parse, `PythonCapnpErrc::Unavailable`
  // "Could not bind to <address>. ..." when binding fails (both logged at error severity first).
  // Returns at once.
  void listen(std::string host, std::uint16_t port, PythonCallback callback,
              std::shared_ptr<InterfaceSchemaWrapper> schema,
              utils::Fulfiller<ServerInformation> fulfiller) noexcept;
  // The listen itself. Draws the server's id first, so a failed listen uses one up.
  kj_asio::Hopefully<ServerInformation> doListen(std::string host, std::uint16_t port,
                                                 PythonCallback callback,
                                                 std::shared_ptr<InterfaceSchemaWrapper> schema);

  // Serves `schema`'s interface with `callback` on `stream` alone (made on any thread, used here
  // only); the server's port is 0. Never throws: failures come back as the error alternative.
  Result<ServerInformation, boost::system::error_code> serveSingleStream(
      kj::Own<kj::AsyncIoStream> stream, PythonCallback callback,
      std::shared_ptr<InterfaceSchemaWrapper> schema) noexcept;
  // The same, throwing its failures. Draws the server's id first.
  ServerInformation doServeSingleStream(kj::Own<kj::AsyncIoStream> stream, PythonCallback callback,
                                        std::shared_ptr<InterfaceSchemaWrapper> schema);

  // --- capabilities found in messages ---

  // Reads the capability in `slot` of `message` (which the client keeps alive) and stores it as a
  // new client: every reference to it is taken and dropped on this thread. Never throws: failures
  // (a slot that holds no capability, a damaged message) come back as the error alternative.
  Result<ClientInformation, boost::system::error_code> registerCapabilityClient(
      const ValueSlot& slot, std::shared_ptr<EasyMessage<capnp::DynamicStruct>> message) noexcept;
  // The same, throwing its failures.
  ClientInformation doRegisterCapabilityClient(const ValueSlot& slot,
                                               std::shared_ptr<EasyMessage<capnp::DynamicStruct>> message);

  // --- removal ---

  // Removes a live client whose connection broke and remembers `reason` for later requests; an id
  // that is not live records nothing.
  void explicitlyDeleteClient(ClientId id, std::string reason);
  // Removes a client (live or disconnected) or a server; an unknown id is only logged ("... requested
  // to be killed but is already dead", debug for clients, error for servers). A removed server stops
  // accepting and ends its connections.
  void unregister(ClientId id);
  void unregister(ServerId id);

 private:
  // The live client `id`, or the errors of `newRequest`.
  ClientContext& liveClient(ClientId id);
  // The next id of the one sequence shared by clients and servers: 1, 2, 3, ...; never 0.
  std::uint64_t drawId();

  // Declared in reverse order of destruction.
  kj_asio::IoProvider& io;
  // Kept by the worker for the work under way when memory runs out; connects and calls fail while
  // it is spent.
  kj_asio::MemoryReserve memoryReserve;
  kj_asio::LoggingTaskSet tasks;
  utils::detail::NullMutex idGuard;  // the context stays on one thread
  std::uint64_t idCounter = 0;
  std::unordered_map<ClientId, ClientContext> clients;
  std::unordered_map<ServerId, ServerContext> servers;
  std::map<ClientId, std::string> disconnected;
};

}  // namespace vornak::python
