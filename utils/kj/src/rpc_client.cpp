#include "vornak/utils/kj/rpc_client.h"

#include <string>

#include <kj/time.h>
#include <kj/timer.h>

#include "vornak/utils/kj/network.h"

#include "core/error_kind.h"
#include "core/exception.h"

namespace vornak::kj_asio {
namespace {

PeerBounds questionBounds() {
  PeerBounds bounds;
  bounds.openQuestions = PeerBounds::openQuestionsPerPeer;
  return bounds;
}

}  // namespace

// Destroyed in reverse order: RPC system, network, message streams, stream.
struct RpcClient::Connection {
  Connection(kj::Own<kj::AsyncIoStream>&& stream, capnp::ReaderOptions options)
      : stream(kj::mv(stream)),
        received(*this->stream, ReusingMessageStream::defaultKeptBytes, traversal),
        messages(received, questionBounds(), [this]() { return network.getCurrentQueueSize(); }),
        network(messages, capnp::rpc::twoparty::Side::CLIENT, options, kj::systemCoarseMonotonicClock()),
        rpcSystem(capnp::makeRpcClient(network)) {}

  kj::Own<kj::AsyncIoStream> stream;
  ReusingMessageStream received;
  PeerBoundedMessageStream messages;
  capnp::TwoPartyVatNetwork network;
  capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpcSystem;
};

RpcClient::RpcClient(kj::Own<kj::AsyncIoStream>&& stream, capnp::ReaderOptions options)
    : connection(kj::heap<Connection>(kj::mv(stream), options)) {}

RpcClient::~RpcClient() noexcept {
  if (!connection->messages.endedForAReason()) {
    return;  // closed at once, as a connection this side simply lets go of
  }
  // The RPC system lets go of the network once it has written the Abort and shut down the sending
  // half; destroying it before would drop the Abort.
  kj::runCatchingExceptions([this]() {
    Connection& ending = *connection;
    kj::Timer& timer = executor.ioProvider().timer();
    auto closed = ending.network.onDisconnect().then(
        [&ending, &timer]() { return lingerBeforeClose(*ending.stream, timer); });
    timer.timeoutAfter(LingeringClose::time, kj::mv(closed))
        .attach(kj::mv(connection))
        .detach([](kj::Exception&&) {});  // out of time, or failed: closed all the same
  });
}

capnp::Capability::Client RpcClient::getMain() {
  capnp::MallocMessageBuilder message(1024);
  auto vatId = message.initRoot<capnp::rpc::twoparty::VatId>();
  vatId.setSide(capnp::rpc::twoparty::Side::SERVER);
  return connection->rpcSystem.bootstrap(vatId);
}

kj::Promise<ExceptionOr<void>> RpcClient::onDisconnect() {
  return connection->network.onDisconnect().then(
      []() { return ok(); },
      [](kj::Exception&& exception) {
        return wrapException(Exception(kj::make_error_code(exception.getType()),
                                       std::string("Unexpected exception while waiting for disconnection: ") +
                                           exception.getDescription().cStr()));
      });
}

}  // namespace vornak::kj_asio
