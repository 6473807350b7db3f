#include "vornak/utils/kj/rpc_client.h"

#include <string>

#include <kj/time.h>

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

RpcClient::RpcClient(kj::Own<kj::AsyncIoStream>&& stream, capnp::ReaderOptions options)
    : stream(kj::mv(stream)),
      received(*this->stream, ReusingMessageStream::defaultKeptBytes, traversal),
      messages(received, questionBounds(), [this]() { return network.getCurrentQueueSize(); }),
      network(messages, capnp::rpc::twoparty::Side::CLIENT, options, kj::systemCoarseMonotonicClock()),
      rpcSystem(capnp::makeRpcClient(network)) {}

RpcClient::~RpcClient() noexcept = default;

capnp::Capability::Client RpcClient::getMain() {
  capnp::MallocMessageBuilder message(1024);
  auto vatId = message.initRoot<capnp::rpc::twoparty::VatId>();
  vatId.setSide(capnp::rpc::twoparty::Side::SERVER);
  return rpcSystem.bootstrap(vatId);
}

kj::Promise<ExceptionOr<void>> RpcClient::onDisconnect() {
  return network.onDisconnect().then(
      []() { return ok(); },
      [](kj::Exception&& exception) {
        return wrapException(Exception(kj::make_error_code(exception.getType()),
                                       std::string("Unexpected exception while waiting for disconnection: ") +
                                           exception.getDescription().cStr()));
      });
}

}  // namespace vornak::kj_asio
