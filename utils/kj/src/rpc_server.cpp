#include "vornak/utils/kj/rpc_server.h"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <capnp/rpc-twoparty.h>
#include <capnp/serialize-async.h>
#include <fmt/format.h>
#include <kj/time.h>

#include "core/exception.h"
#include "logging/src/logger.h"
#include "vornak/utils/kj/network.h"
#include "vornak/utils/kj/reusing_message_stream.h"

namespace vornak::kj_asio {
namespace {

using logging::Severity;
using logging::detail::LogRecord;

// One served connection; destroyed in reverse order: RPC system, network, message streams, stream.
struct ConnectionContext {
  ConnectionContext(kj::Own<kj::AsyncIoStream>&& stream, capnp::Capability::Client bootstrap,
                    capnp::ReaderOptions options, std::shared_ptr<detail::RunStore> releasedCalls)
      : stream(kj::mv(stream)),
        received(*this->stream, std::move(releasedCalls)),
        messages(received, RpcServer::bounds(), [this]() { return network.getCurrentQueueSize(); }),
        network(messages, capnp::rpc::twoparty::Side::SERVER, options, kj::systemCoarseMonotonicClock()),
        rpcSystem(capnp::makeRpcServer(network, kj::mv(bootstrap))) {}

  kj::Own<kj::AsyncIoStream> stream;
  // Reads what the socket holds in one call and parses several small calls out of it; a call being
  // received holds memory for what has arrived of it, not for the size it announces.
  ReusingMessageStream received;
  PeerBoundedMessageStream messages;
  capnp::TwoPartyVatNetwork network;
  capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpcSystem;
};

std::string peerName(kj::AsyncIoStream& stream) {
  try {
    return getPeerEndpoint(stream).address().to_string();
  } catch (const kj::Exception& exception) {
    LogRecord(Severity::debug) << "Failed to determine the client endpoint: "
                               << exception.getDescription().cStr();
  } catch (const Exception& exception) {
    LogRecord(Severity::debug) << "Failed to determine the client endpoint: " << exception.what();
  }
  return "unknown client";
}

}  // namespace

RpcServer::RpcServer(kj::SourceLocation location)
    : LoggingTaskSet(location), releasedCalls(MessageReceiver::sharedStore(keptBytes)) {}

PeerBounds RpcServer::bounds() {
  PeerBounds bounds;
  bounds.openQuestions = PeerBounds::openQuestionsPerPeer;
  bounds.callsInFlight = callsInFlight;
  bounds.heldBytes = heldBytes;
  bounds.callFloorBytes = callFloorBytes;
  bounds.traversal = traversal;
  bounds.refusalsQueued = refusalsQueued;
  bounds.refusedQuestionsKept = refusedQuestionsKept;
  return bounds;
}

void RpcServer::newConnection(kj::Own<kj::AsyncIoStream>&& stream, capnp::Capability::Client bootstrap,
                              capnp::ReaderOptions options) {
  const std::string peer = peerName(*stream);
  try {
    auto context = kj::heap<ConnectionContext>(kj::mv(stream), kj::mv(bootstrap), options, releasedCalls);
    // The context, and with it the whole connection, lives until the peer disconnects, or until the
    // RPC system has written why it ended the connection, shut down the sending half, and the
    // lingering close that follows has ended: all within `LingeringClose::time` of the reason, as a
    // peer that reads nothing would keep the Abort from being written for good.
    auto& socket = *context->stream;
    kj::Timer& timer = executor.ioProvider().timer();
    auto closed = context->network.onDisconnect().then(
        [&socket, &timer]() { return lingerBeforeClose(socket, timer); });
    auto outOfTime = context->messages.whenEndedForAReason().then(
        [&timer]() { return timer.afterDelay(LingeringClose::time); });
    auto connection = closed.exclusiveJoin(kj::mv(outOfTime)).attach(kj::mv(context));
    fireAndForget(kj::mv(connection), fmt::format("disposal of {} connection", peer), Severity::error);
    LogRecord(Severity::debug) << "Accepted connection request from " << peer;
  } catch (const kj::Exception& exception) {
    LogRecord(Severity::debug) << "Cannot accept connection request from " << peer << ": "
                               << exception.getDescription().cStr();
  }
}

SingleCapabilityRpcServer::SingleCapabilityRpcServer(capnp::Capability::Client api,
                                                     const capnp::ReaderOptions& options,
                                                     kj::SourceLocation location)
    : ioProvider(nullptr), served(kj::mv(api)), options(options), server(location) {}

SingleCapabilityRpcServer::SingleCapabilityRpcServer(IoProvider& ioProvider, capnp::Capability::Client api,
                                                     const capnp::ReaderOptions& options,
                                                     kj::SourceLocation location)
    : ioProvider(&ioProvider), served(kj::mv(api)), options(options), server(location) {}

capnp::Capability::Client SingleCapabilityRpcServer::api() {
  return *served;
}

void SingleCapabilityRpcServer::doNewConnection(kj::Own<kj::AsyncIoStream>&& stream,
                                                boost::property_tree::ptree&&) {
  server.newConnection(kj::mv(stream), api(), options);
}

void SingleCapabilityRpcServer::doNewConnection(kj::AutoCloseFd&& fd, boost::property_tree::ptree&& info) {
  if (ioProvider == nullptr) {
    throwError(QN_ERROR_INVALID_ARGUMENT,
               "SingleCapabilityRpcServer cannot wrap existing fd without ioProvider");
  }
  doNewConnection(ioProvider->wrapSocketFd(kj::mv(fd)), std::move(info));
}

ProxyConnectionHandler::ProxyConnectionHandler(IoProvider& ioProvider, ConnectionHandler& target,
                                               std::string name, kj::SourceLocation location)
    : ioProvider(ioProvider), name(std::move(name)), target(target), tasks(location) {}

void ProxyConnectionHandler::doNewConnection(kj::Own<kj::AsyncIoStream>&& stream,
                                             boost::property_tree::ptree&&) {
  // evalNow: a replacement that fails before returning its promise is logged like one that fails later.
  auto handover = kj::evalNow([this, &stream]() {
                    return transformStream(kj::mv(stream));
                  }).then([this](kj::Own<kj::AsyncIoStream>&& replacement) {
    target.newConnection(kj::mv(replacement), boost::property_tree::ptree());
  });
  tasks.fireAndForget(kj::mv(handover), name, Severity::debug);
}

void ProxyConnectionHandler::doNewConnection(kj::AutoCloseFd&& fd, boost::property_tree::ptree&& info) {
  doNewConnection(ioProvider.wrapSocketFd(kj::mv(fd)), std::move(info));
}

}  // namespace vornak::kj_asio
