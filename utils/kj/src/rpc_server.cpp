#include "vornak/utils/kj/rpc_server.h"

#include <cstddef>
#include <string>

#include <capnp/rpc-twoparty.h>
#include <capnp/rpc.h>
#include <capnp/serialize-async.h>
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <kj/time.h>

#include "core/exception.h"
#include "logging/src/logger.h"
#include "vornak/utils/kj/network.h"

namespace vornak::kj_asio {
namespace {

using logging::Severity;
using logging::detail::LogRecord;

// The messages of one served connection. While more than `RpcServer::unwrittenBytes` of what the
// connection sends wait to be written, no further message is taken from the peer: a peer that sends
// calls and never reads their answers would otherwise make the server keep every answer. Once a
// write has failed, reads are never held back: the connection is broken and its next read says so.
class AnswerBoundedMessageStream final : public capnp::MessageStream {
 public:
  // `unwritten` gives the bytes that the connection's network has queued and not yet handed to this
  // stream to be written.
  AnswerBoundedMessageStream(kj::AsyncIoStream& stream, kj::Function<std::size_t()> unwritten)
      : messages(stream, capnp::IncomingRpcMessage::getShortLivedCallback()), unwritten(kj::mv(unwritten)) {}

  kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> tryReadMessage(
      kj::ArrayPtr<kj::AutoCloseFd> fdSpace, capnp::ReaderOptions options,
      kj::ArrayPtr<capnp::word> scratchSpace) override {
    if (broken || queuedOrWriting() <= RpcServer::unwrittenBytes) {
      return messages.tryReadMessage(fdSpace, options, scratchSpace);
    }
    return readOnceWritten(fdSpace, options, scratchSpace);
  }

  kj::Promise<void> writeMessage(kj::ArrayPtr<const int> fds,
                                 kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) override {
    return noticed(messages.writeMessage(fds, segments), bytesOf(segments));
  }

  kj::Promise<void> writeMessages(
      kj::ArrayPtr<kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>> batch) override {
    std::size_t bytes = 0;
    for (const auto& segments : batch) {
      bytes += bytesOf(segments);
    }
    return noticed(messages.writeMessages(batch), bytes);
  }

  kj::Maybe<int> getSendBufferSize() override { return messages.getSendBufferSize(); }

  kj::Promise<void> end() override { return messages.end(); }

  using capnp::MessageStream::tryReadMessage;
  using capnp::MessageStream::writeMessage;

 private:
  kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> readOnceWritten(kj::ArrayPtr<kj::AutoCloseFd> fdSpace,
                                                                     capnp::ReaderOptions options,
                                                                     kj::ArrayPtr<capnp::word> scratchSpace) {
    do {
      auto written = kj::newPromiseAndFulfiller<void>();
      writeEnded = kj::mv(written.fulfiller);
      co_await written.promise;
      // The network counts what was written in a continuation of its own: look once it has run.
      co_await kj::evalLast([]() {});
    } while (!broken && queuedOrWriting() > RpcServer::unwrittenBytes);
    co_return co_await messages.tryReadMessage(fdSpace, options, scratchSpace);
  }

  // What a message takes on the wire, its segment table included.
  static std::size_t bytesOf(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) {
    return capnp::computeSerializedSizeInWords(segments) * sizeof(capnp::word);
  }

  // What waits to be written: the network's queue, and the batch it handed over, which it no longer
  // counts, until the socket has taken it.
  std::size_t queuedOrWriting() { return unwritten() + writing; }

  kj::Promise<void> noticed(kj::Promise<void> write, std::size_t bytes) {
    writing += bytes;
    // Uncounted as the write ends, fails or is dropped, before a held-back read looks again.
    return write.attach(kj::defer([this, bytes]() { writing -= bytes; }))
        .then([this]() { wake(); },
              [this](kj::Exception&& exception) {
                broken = true;
                wake();
                kj::throwFatalException(kj::mv(exception));
              });
  }

  void wake() {
    KJ_IF_MAYBE (fulfiller, writeEnded) {
      (*fulfiller)->fulfill();
      writeEnded = nullptr;
    }
  }

  // Reads what the socket holds in one call and parses several small calls out of it, as the
  // network does with a stream of its own.
  capnp::BufferedMessageStream messages;
  kj::Function<std::size_t()> unwritten;
  std::size_t writing = 0;  // bytes handed to the stream whose write has not ended
  kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>> writeEnded;  // set while a read is held back
  bool broken = false;
};

// One served connection; destroyed in reverse order: RPC system, network, message stream, stream.
struct ConnectionContext {
  ConnectionContext(kj::Own<kj::AsyncIoStream>&& stream, capnp::Capability::Client bootstrap,
                    capnp::ReaderOptions options)
      : stream(kj::mv(stream)),
        messages(*this->stream, [this]() { return network.getCurrentQueueSize(); }),
        network(messages, capnp::rpc::twoparty::Side::SERVER, options, kj::systemCoarseMonotonicClock()),
        rpcSystem(capnp::makeRpcServer(network, kj::mv(bootstrap))) {
    rpcSystem.setFlowLimit(RpcServer::callWordsInFlight);
  }

  kj::Own<kj::AsyncIoStream> stream;
  AnswerBoundedMessageStream messages;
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

RpcServer::RpcServer(kj::SourceLocation location) : LoggingTaskSet(location) {}

void RpcServer::newConnection(kj::Own<kj::AsyncIoStream>&& stream, capnp::Capability::Client bootstrap,
                              capnp::ReaderOptions options) {
  const std::string peer = peerName(*stream);
  try {
    auto context = kj::heap<ConnectionContext>(kj::mv(stream), kj::mv(bootstrap), options);
    // The context, and with it the whole connection, lives until the peer disconnects.
    auto connection = context->network.onDisconnect().attach(kj::mv(context));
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
