#include "api/python/capnp/src/internal_context.h"

#include "api/python/capnp/src/asyncio/python_object_factory.h"
#include "api/python/capnp/src/dynamic_input.h"
#include "api/python/capnp/src/dynamic_server.h"
#include "api/python/capnp/src/python_capnp_errc.h"
#include "core/exception_reporting.h"
#include "logging/src/logger.h"
#include "vornak/io/protocol/capnp/reflection/reflection.capnp.h"
#include "vornak/utils/kj/precise_timeout.h"

#include <capnp/message.h>
#include <kj/debug.h>
#include <kj/timer.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

namespace vornak::python {
namespace {

using logging::Severity;
using logging::detail::LogRecord;

// Answers of any size are taken, and calls of any size sent (Cap'n Proto sends nothing larger than
// it would take): the RPC client reads each answer under a traversal limit that grows with its size.
capnp::ReaderOptions clientReaderOptions() {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = std::numeric_limits<std::uint64_t>::max();
  options.nestingLimit = 64;
  return options;
}

// The room that a request's first segment keeps beyond the parameter struct and its estimated
// lists, texts and data.
constexpr uint64_t unestimatedArgumentWords = 64;

// How long the worker loads schema nodes before it lets the event loop run. Measured, not counted:
// what one node costs ranges from nothing (an empty node) to a long while (a struct of 65 535
// fields), and a node is loaded whole.
constexpr auto loadingPerTurn = std::chrono::milliseconds(2);

// Asks the server for its interface schema through the reflection interface. The answer is read
// again under Cap'n Proto's default limits, whatever the connection allows other answers, and
// loaded in turns of about `loadingPerTurn`: loading cannot be interrupted, and a few bytes can
// hold millions of (empty) nodes; between turns a close and the context's other connections get
// their turn. The connect's `deadline` is asked at each turn: the timer that races the connect
// against it fires only once the loop has looked at its clock again, after the zero-delay timer
// by which a turn yields, which a long turn leaves due first.
kj_asio::Hopefully<std::shared_ptr<InterfaceSchemaWrapper>> fetchSchema(
    capnp::Capability::Client server, kj::Timer& timer, std::optional<PreciseDeadline> deadline) {
  LogRecord(Severity::status, "Requesting rpc schema from server through the reflection interface.");
  auto response = co_await kj::Promise<capnp::Response<vornak_capnp::Reflection::GetTheSchemaResults>>(
      server.castAs<vornak_capnp::Reflection>().getTheSchemaRequest().send());
  capnp::MallocMessageBuilder copy;
  copy.setRoot(response.getTheSchema());
  capnp::SegmentArrayMessageReader answer(copy.getSegmentsForOutput(), capnp::ReaderOptions());
  const auto schema = answer.getRoot<vornak_capnp::CapSchema>();
  LogRecord(Severity::status, "Loading rpc schema with Id: {}", schema.getTypeId());
  auto loader = std::make_shared<capnp::SchemaLoader>();
  auto turnEnds = std::chrono::steady_clock::now() + loadingPerTurn;
  for (const auto node : schema.getTheSchema()) {
    if (std::chrono::steady_clock::now() >= turnEnds) {
      if (deadline.has_value()) {
        deadline->check().unwrap();
      }
      co_await timer.afterDelay(0 * kj::NANOSECONDS);  // fires once the loop has looked at its sockets
      turnEnds = std::chrono::steady_clock::now() + loadingPerTurn;
    }
    loadNode(*loader, node);
  }
  checkLoadedGroups(*loader);
  co_return std::make_shared<InterfaceSchemaWrapper>(std::move(loader), schema.getTypeId());
}

// Proves that the server answers calls: any answer counts, an unimplemented or failed one included;
// only a broken connection or an overloaded server fails the check.
kj_asio::Hopefully<void> checkServerIsResponsive(capnp::Capability::Client server) {
  try {
    co_await kj::Promise<capnp::Response<vornak_capnp::Reflection::GetReflectionVersionResults>>(
        server.castAs<vornak_capnp::Reflection>().getReflectionVersionRequest().send());
  } catch (const kj::Exception& exception) {
    const auto type = exception.getType();
    if (type != kj::Exception::Type::UNIMPLEMENTED && type != kj::Exception::Type::FAILED) {
      throw;
    }
  }
}

// Adds the names of the methods of `schema` and of all its superclasses, depth first.
void findMethodName(const capnp::InterfaceSchema& schema, std::set<std::string>& names) {
  for (const auto method : schema.getMethods()) {
    names.emplace(python::nameOf(method.getProto().getName()));
  }
  for (const auto superclass : schema.getSuperclasses()) {
    findMethodName(superclass, names);
  }
}

// Cap'n Proto's default limits, given explicitly: a served call's parameters are the peer's input.
capnp::ReaderOptions serverReaderOptions() {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = 8 * 1024 * 1024;
  options.nestingLimit = 64;
  return options;
}

std::unique_ptr<kj_asio::SingleCapabilityRpcServer> makeRpcServer(
    kj_asio::IoProvider& ioProvider, PythonCallback callback,
    std::shared_ptr<InterfaceSchemaWrapper> schema) {
  capnp::Capability::Client bootstrap = kj::heap<DynamicServer>(std::move(schema), std::move(callback));
  return std::make_unique<kj_asio::SingleCapabilityRpcServer>(ioProvider, std::move(bootstrap),
                                                              serverReaderOptions());
}

// A `Result`'s error alternative for whatever a worker operation threw. Never throws: should its
// text not fit into memory, the error is the lack of memory (a text that short takes none).
template <typename T>
Result<T, boost::system::error_code> errorResult(std::exception_ptr error) noexcept {
  try {
    try {
      std::rethrow_exception(std::move(error));
    } catch (const kj::Exception& exception) {
      return {make_error_code(getPythonCapnpErrc(exception)), describeForPython(exception)};
    } catch (const Exception& exception) {
      return {exception.code(), exception.what()};
    } catch (const std::exception& exception) {
      return {make_error_code(PythonCapnpErrc::Internal), exception.what()};
    }
  } catch (...) {
    return {make_error_code(PythonCapnpErrc::Overwhelmed), "Out of memory"};
  }
}

// Runs `start`, which hands `fulfiller` on to the work that it starts. Whatever `start` throws
// (running out of memory: the starts of the worker's operations throw nothing else) settles the
// fulfiller with that error instead of leaving the work item, so that it fails that operation and
// not the worker; should even that fail, the last handle's end cancels the operation.
template <typename T, typename Start>
void failOnThrow(utils::Fulfiller<T>&& fulfiller, Start&& start) noexcept {
  utils::Fulfiller<T> failure = fulfiller;
  try {
    std::forward<Start>(start)(std::move(fulfiller));
  } catch (...) {
    try {
      failure(ExceptionOr<T>(std::current_exception()));
    } catch (...) {
    }
  }
}

// Fails, with `PythonCapnpErrc::MemoryError` "Out of memory: <notDone>", work about to start while
// the worker's memory reserve is spent: what KJ allocates for it could not fail without ending the
// process.
void requireMemoryReserve(kj_asio::MemoryReserve& reserve, const char* notDone) {
  if (!reserve.held()) {
    throwError(PythonCapnpErrc::MemoryError, "Out of memory: {}", notDone);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Work

void Work::operator()(CapnpThreadInternalContext& context) {
  try {
    LogRecord(Severity::status, "Executing: {}", name_.text());
  } catch (...) {
    // Out of memory for the line: the item runs all the same (the stop item above all).
  }
  function(context);
}

// ---------------------------------------------------------------------------------------------
// ClientContext

ClientContext::ClientContext(capnp::DynamicCapability::Client capability,
                             std::unique_ptr<kj_asio::RpcClient> rpcClient,
                             std::shared_ptr<InterfaceSchemaWrapper> schema)
    : rpcClient(std::move(rpcClient)), schema(std::move(schema)), capability(std::move(capability)) {}

ClientContext::ClientContext(capnp::DynamicCapability::Client capability,
                             std::shared_ptr<EasyMessage<capnp::DynamicStruct>> message)
    : message(std::move(message)), capability(std::move(capability)) {}

ClientContext::~ClientContext() = default;

capnp::InterfaceSchema::Method ClientContext::method(kj::StringPtr methodName) {
  return capability.getSchema().getMethodByName(methodName);
}

capnp::Request<capnp::DynamicStruct, capnp::DynamicStruct> ClientContext::newRequest(
    capnp::InterfaceSchema::Method method, uint64_t argumentWords) {
  // One first segment for everything known to come, instead of the library's default one, cleared
  // and freed for every call, and a second one for large arguments.
  const auto params = method.getParamType().getProto().getStruct();
  return capability.newRequest(
      method,
      capnp::MessageSize{uint64_t{params.getDataWordCount()} + params.getPointerCount() + argumentWords, 0});
}

bool ClientContext::resultsMayHoldCapabilities(capnp::InterfaceSchema::Method method) {
  return resultStructs.mayHoldCapabilities(method.getResultType());
}

std::shared_ptr<void> ClientContext::schemaKeepAlive() const {
  if (schema) {
    return schema;
  }
  if (message) {
    return message->keepAlive();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// ServerContext

ServerContext::ServerContext(kj_asio::IoProvider& ioProvider, kj::Own<kj::ConnectionReceiver> receiver,
                             PythonCallback callback, std::shared_ptr<InterfaceSchemaWrapper> schema)
    : rpcServer(makeRpcServer(ioProvider, std::move(callback), std::move(schema))),
      tcpServer(std::make_unique<kj_asio::TcpServer>(ioProvider.network(), kj::mv(receiver), *rpcServer,
                                                     "CapnpInternalContext")) {}

ServerContext::ServerContext(kj_asio::IoProvider& ioProvider, kj::Own<kj::AsyncIoStream>&& stream,
                             PythonCallback callback, std::shared_ptr<InterfaceSchemaWrapper> schema)
    : rpcServer(makeRpcServer(ioProvider, std::move(callback), std::move(schema))) {
  rpcServer->newConnection(kj::mv(stream), boost::property_tree::ptree());
}

ServerContext::~ServerContext() {
  tcpServer.reset();
  rpcServer.reset();
}

std::uint16_t ServerContext::port() const {
  return tcpServer && *tcpServer ? (*tcpServer)->port() : 0;
}

// ---------------------------------------------------------------------------------------------
// CapnpThreadInternalContext

CapnpThreadInternalContext::CapnpThreadInternalContext(kj_asio::IoProvider& ioProvider)
    : io(ioProvider), tasks(kj::SourceLocation()) {}

CapnpThreadInternalContext::~CapnpThreadInternalContext() = default;

std::uint64_t CapnpThreadInternalContext::drawId() {
  std::lock_guard lock(idGuard);
  const std::uint64_t id = idCounter == 0 ? 1 : idCounter;
  idCounter = id + 1;
  return id;
}

void CapnpThreadInternalContext::connect(ConnectionProvider&& provider,
                                         std::optional<std::shared_ptr<InterfaceSchemaWrapper>> schema,
                                         utils::Fulfiller<ClientInformation> fulfiller) noexcept {
  failOnThrow(std::move(fulfiller), [this, &provider, &schema](auto fulfiller) {
    requireMemoryReserve(memoryReserve, "the connection was not opened.");
    // Taken now, so that the limit counts the provider's synchronous name lookup, which the
    // connect below starts on the next turn.
    std::optional<PreciseDeadline> deadline;
    if (const auto& limit = provider.deadline(); limit.has_value()) {
      auto made = PreciseDeadline::after(limit->timeout, limit->description);
      if (made.variant().index() == 1) {
        fulfiller(ExceptionOr<ClientInformation>(std::get<1>(std::move(made).variant())));
        return;
      }
      deadline.emplace(std::get<0>(std::move(made).variant()));
    }
    kj_asio::Hopefully<ClientInformation> connecting = kj::evalLater(
        [this, provider = std::move(provider), schema = std::move(schema), deadline]() mutable {
          return doConnectAndStore(std::move(provider), std::move(schema), std::move(deadline)).promise();
        });
    if (deadline.has_value()) {
      // The provider bounds only the opening of the stream; a server that accepts the connection
      // and then never answers the reflection call would otherwise keep the connect pending for good.
      connecting = preciseTimeoutAt(io.timer(), *deadline, std::move(connecting));
    }
    tasks.fireAndForget(std::move(connecting).then(std::move(fulfiller)),
                        "CapnpThreadInternalContext::connect", Severity::error);
  });
}

kj_asio::Hopefully<ClientInformation> CapnpThreadInternalContext::doConnectAndStore(
    ConnectionProvider provider, std::optional<std::shared_ptr<InterfaceSchemaWrapper>> schema,
    std::optional<PreciseDeadline> deadline) {
  kj::Own<kj::AsyncIoStream> stream = co_await provider(io.network(), io.timer());
  auto rpcClient = std::make_unique<kj_asio::RpcClient>(kj::mv(stream), clientReaderOptions());
  std::shared_ptr<InterfaceSchemaWrapper> clientSchema;
  if (schema.has_value() && *schema) {
    clientSchema = std::move(*schema);
    co_await checkServerIsResponsive(rpcClient->getMain());
  } else {
    clientSchema = co_await fetchSchema(rpcClient->getMain(), io.timer(), deadline);
  }
  if (deadline.has_value()) {
    // The race against the timer goes to whichever is looked at first: the last turn of a schema's
    // load can end past the deadline.
    deadline->check().unwrap();
  }
  // A bootstrap capability of its own for the stored client; the one that answered above goes.
  auto capability = rpcClient->getMain().castAs<capnp::DynamicCapability>(clientSchema->getInterface());
  std::set<std::string> methodNames;
  findMethodName(capability.getSchema(), methodNames);
  const ClientId id(drawId());
  clients.emplace(id, ClientContext(std::move(capability), std::move(rpcClient), std::move(clientSchema)));
  co_return ClientInformation{id, std::move(methodNames)};
}

ClientContext& CapnpThreadInternalContext::liveClient(ClientId id) {
  if (auto found = clients.find(id); found != clients.end()) {
    return found->second;
  }
  if (auto reason = disconnected.find(id); reason != disconnected.end()) {
    throwError(PythonCapnpErrc::DisconnectError,
               "Client {} already disconnected ({}). Cannot send any request anymore.", id, reason->second);
  }
  throwError(PythonCapnpErrc::Internal, "Capability {} not found", id);
  __builtin_unreachable();  // throwError never returns; clang cannot see it through the constructor
}

capnp::Request<capnp::DynamicStruct, capnp::DynamicStruct> CapnpThreadInternalContext::newRequest(
    ClientId id, const std::string& methodName) {
  ClientContext& client = liveClient(id);
  return client.newRequest(client.method(methodName), 0);
}

void CapnpThreadInternalContext::send(
    ClientId id, std::string methodName, std::optional<PyHandle>&& kwargs,
    std::weak_ptr<CapabilityClientRegistry> context,
    utils::Fulfiller<std::shared_ptr<EasyMessage<capnp::DynamicStruct>>> fulfiller) noexcept {
  failOnThrow(std::move(fulfiller), [this, id, &methodName, &kwargs, &context](auto fulfiller) {
    requireMemoryReserve(memoryReserve, callNotSent);
    tasks.fireAndForget(
        doSend(id, std::move(methodName), std::move(kwargs), std::move(context)).then(std::move(fulfiller)),
        "CapnpThreadInternalContext::send", Severity::error);
  });
}

kj_asio::Hopefully<std::shared_ptr<EasyMessage<capnp::DynamicStruct>>> CapnpThreadInternalContext::doSend(
    ClientId id, std::string methodName, std::optional<PyHandle> kwargs,
    std::weak_ptr<CapabilityClientRegistry> context) {
  ClientContext& client = liveClient(id);
  const auto method = client.method(methodName);
  // Taken before the call waits: the record may be gone by the time the answer arrives.
  std::shared_ptr<void> keepAlive = client.schemaKeepAlive();
  const bool readInPlace = !client.resultsMayHoldCapabilities(method);
  // Made under the GIL with the arguments, once their size is known: large arguments then go into
  // the request's first segment, with a little room for what the estimate does not count (a few
  // nested structs, short sequences); more goes into a further segment. The first segment is what a
  // call waiting to be sent holds for the whole wait, so it is sized to what the call writes rather
  // than to the library's default of 8 KiB: a burst of calls queued for a slow peer or pipe then takes
  // a fraction of that memory.
  std::optional<capnp::Request<capnp::DynamicStruct, capnp::DynamicStruct>> request;
  if (kwargs) {
    CapnpTrait<PyHandle, capnp::DynamicStruct>::toCapnp(
        *kwargs, method.getParamType(),
        [&request, &client, method](uint64_t argumentWords) -> capnp::DynamicStruct::Builder {
          return request.emplace(client.newRequest(method, argumentWords + unestimatedArgumentWords));
        },
        MessageOwner{context, keepAlive});
  } else {
    request.emplace(client.newRequest(method, 0));
  }
  try {
    auto response = co_await kj::Promise<capnp::Response<capnp::DynamicStruct>>(request->send());
    if (!readInPlace) {
      co_return std::make_shared<EasyMessage<capnp::DynamicStruct>>(
          EasyMessage<capnp::DynamicStruct>::fromReader(response, std::move(keepAlive)));
    }
    // Results that can hold no capability never reach the connection's capability table: Python
    // reads them where they arrived (received words are never written again) instead of a copy.
    // The response belongs to the connection, so whoever drops the message last hands it back to
    // this worker to be released.
    const capnp::DynamicStruct::Reader root = response;
    auto received = std::make_shared<capnp::Response<capnp::DynamicStruct>>(kj::mv(response));
    co_return marshalDestructionToWorkerThread(
        std::make_shared<EasyMessage<capnp::DynamicStruct>>(
            EasyMessage<capnp::DynamicStruct>::inPlace(root, std::move(received), std::move(keepAlive))),
        context);
  } catch (const kj::Exception& exception) {
    if (exception.getType() == kj::Exception::Type::DISCONNECTED) {
      explicitlyDeleteClient(id, quotedDescription(exception));
    }
    throw;
  }
}

Result<ClientInformation, boost::system::error_code> CapnpThreadInternalContext::registerCapabilityClient(
    const ValueSlot& slot, std::shared_ptr<EasyMessage<capnp::DynamicStruct>> message) noexcept {
  try {
    return doRegisterCapabilityClient(slot, std::move(message));
  } catch (...) {
    return errorResult<ClientInformation>(std::current_exception());
  }
}

ClientInformation CapnpThreadInternalContext::doRegisterCapabilityClient(
    const ValueSlot& slot, std::shared_ptr<EasyMessage<capnp::DynamicStruct>> message) {
  auto capability = slot.read().as<capnp::DynamicCapability>();
  std::set<std::string> methodNames;
  findMethodName(capability.getSchema(), methodNames);
  const ClientId id(drawId());
  clients.emplace(id, ClientContext(std::move(capability), std::move(message)));
  return ClientInformation{id, std::move(methodNames)};
}

void CapnpThreadInternalContext::explicitlyDeleteClient(ClientId id, std::string reason) {
  if (clients.erase(id) == 0) {
    return;
  }
  disconnected.insert_or_assign(id, std::move(reason));
}

void CapnpThreadInternalContext::unregister(ClientId id) {
  if (clients.erase(id) != 0 || disconnected.erase(id) != 0) {
    return;
  }
  LogRecord(Severity::debug) << "Client " << id.value() << "requested to be killed but is already dead";
}

void CapnpThreadInternalContext::unregister(ServerId id) {
  if (servers.erase(id) != 0) {
    return;
  }
  LogRecord(Severity::error) << "Server " << id.value() << "requested to be killed but is already dead";
}

// ---------------------------------------------------------------------------------------------
// Serving

void CapnpThreadInternalContext::listen(std::string host, std::uint16_t port, PythonCallback callback,
                                        std::shared_ptr<InterfaceSchemaWrapper> schema,
                                        utils::Fulfiller<ServerInformation> fulfiller) noexcept {
  failOnThrow(std::move(fulfiller), [this, &host, port, &callback, &schema](auto fulfiller) {
    tasks.fireAndForget(
        doListen(std::move(host), port, std::move(callback), std::move(schema)).then(std::move(fulfiller)),
        "CapnpThreadInternalContext::listen", Severity::error);
  });
}

kj_asio::Hopefully<ServerInformation> CapnpThreadInternalContext::doListen(
    std::string host, std::uint16_t port, PythonCallback callback,
    std::shared_ptr<InterfaceSchemaWrapper> schema) {
  const ServerId id(drawId());
  kj::Own<kj::NetworkAddress> address;
  try {
    address = co_await io.network().parseAddress(kj::StringPtr(host.c_str()), port);
  } catch (const kj::Exception& exception) {
    LogRecord(Severity::error, "Failed to parse listen address '{}': {}", host, quotedDescription(exception));
    throwError(PythonCapnpErrc::ValueError, "Could not resolve hostname '{}'", host);
  }
  kj::Own<kj::ConnectionReceiver> receiver;
  try {
    receiver = address->listen();
  } catch (const kj::Exception& exception) {
    LogRecord(Severity::error, "Failed to bind to {}: {}", address->toString().cStr(),
              quotedDescription(exception));
    throwError(
        PythonCapnpErrc::Unavailable,
        "Could not bind to {}. Either the address doesn't match any available interface or the port is "
        "already in use.",
        address->toString().cStr());
  }
  ServerContext server(io, kj::mv(receiver), std::move(callback), std::move(schema));
  const std::uint16_t boundPort = server.port();
  servers.emplace(id, std::move(server));
  co_return ServerInformation{id, boundPort};
}

Result<ServerInformation, boost::system::error_code> CapnpThreadInternalContext::serveSingleStream(
    kj::Own<kj::AsyncIoStream> stream, PythonCallback callback,
    std::shared_ptr<InterfaceSchemaWrapper> schema) noexcept {
  try {
    return doServeSingleStream(kj::mv(stream), std::move(callback), std::move(schema));
  } catch (...) {
    return errorResult<ServerInformation>(std::current_exception());
  }
}

ServerInformation CapnpThreadInternalContext::doServeSingleStream(
    kj::Own<kj::AsyncIoStream> stream, PythonCallback callback,
    std::shared_ptr<InterfaceSchemaWrapper> schema) {
  const ServerId id(drawId());
  servers.emplace(id, ServerContext(io, kj::mv(stream), std::move(callback), std::move(schema)));
  return ServerInformation{id, 0};
}

}  // namespace vornak::python
