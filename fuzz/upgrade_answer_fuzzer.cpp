// The data server's answer to the upgrade request: everything a peer sends after a good hello block
// (status line, headers, body, and what follows a 101), read by the protocol upgrade.

#include "fuzz/fuzz_target.h"
#include "io/protocol/session/client-async/async_client_http_upgrade.h"
#include "io/protocol/session/testing/fake_data_server.h"

#include <kj/async-io.h>

#include <chrono>

namespace {

kj::AsyncIoContext& eventLoop() {
  static kj::AsyncIoContext io = kj::setupAsyncIo();
  return io;
}

// Reads and drops what the client sends (its request) until the client's side closes.
kj::Promise<void> drain(kj::AsyncInputStream& stream, kj::ArrayPtr<kj::byte> buffer) {
  return stream.tryRead(buffer.begin(), 1, buffer.size()).then([&stream, buffer](size_t count) {
    return count == 0 ? kj::Promise<void>(kj::READY_NOW) : drain(stream, buffer);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vornak;
  auto& io = eventLoop();
  const std::string hello = testing::helloBlock(testing::helloJson({}));
  const kj::String host = kj::str("data.server");
  auto pipe = io.provider->newTwoWayPipe();
  auto server = kj::mv(pipe.ends[1]);
  // The server's end and its promises go when this call returns; the client may leave them waiting.
  kj::byte requestBuffer[4096];
  auto reading = drain(*server, requestBuffer).eagerlyEvaluate([](kj::Exception&&) {});
  auto answering = server->write(hello.data(), hello.size())
                       .then([&server, data, size] { return server->write(data, size); })
                       .then([&server] { server->shutdownWrite(); })
                       .eagerlyEvaluate([](kj::Exception&&) {});
  fuzz::refusalsAllowed([&] {
    auto result = HttpProtocolUpgrade::attemptUpgrade(
                      io.provider->getNetwork(), io.provider->getTimer(), host, 8004,
                      DestinationParams::qnConnection(QN_API_LEVEL_6), HandshakeBehavior::checked,
                      std::chrono::seconds(10), {ClientWireProtocol::capnp, ClientWireProtocol::binmsg},
                      QorVectorParsing::on, OnKaltraVersionMismatch::accept, kj::mv(pipe.ends[0]))
                      .promise()
                      .wait(io.waitScope);
    (void)result;
  });
  return 0;
}
