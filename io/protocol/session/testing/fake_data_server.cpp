/*
 * Plays the server's side of a connection from a script and builds the bytes such a script sends.
 * A connection goes through hello, request head and answer in that order, then either carries RPC
 * on the same stream or waits for the client to close. A missing hello or answer stops it at that
 * step with the stream open. The accept loop runs the same steps for each connection at once, and
 * the request heads of all of them collect in one vector of the server object.
 */
#include "io/protocol/session/testing/fake_data_server.h"

#include "vornak/io/protocol/capnp/common/result.capnp.h"
#include "vornak/io/protocol/capnp/orchestrator/orchestrator.capnp.h"
#include "vornak/io/protocol/capnp/reflection/reflection.capnp.h"

#include <capnp/message.h>
#include <capnp/rpc-twoparty.h>
#include <capnp/serialize.h>
#include <kj/debug.h>

namespace vornak::testing {

namespace {

using DescriptorResult =
    vornak_capnp::Result<vornak_capnp::KernelDescriptor, vornak_capnp::Orchestrator::Error>;

constexpr std::size_t helloBlockSize = 256;

// Nothing is escaped: a quote or backslash in the text goes into the JSON as it is.
std::string jsonString(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

std::string messageBytes(capnp::MessageBuilder& message) {
  // The flat array begins with the segment table that a stream reader needs. Its bytes are copied
  // into the string because the array is freed on return.
  const auto words = capnp::messageToFlatArray(message);
  const auto bytes = words.asBytes();
  return std::string(bytes.begin(), bytes.end());
}

// The bootstrap capability after a 101: enough of a data server's kernel for a client to make a
// call and get an answer.
class FakeReflection final : public vornak_capnp::Reflection::Server {
 protected:
  kj::Promise<void> getReflectionVersion(GetReflectionVersionContext context) override {
    context.getResults().setVersion(vornak_capnp::Reflection::CAPABILITY_VERSION);
    return kj::READY_NOW;
  }
};

// Byte by byte, so that nothing after the head is taken from the connection. Absent when the
// client closes first.
kj::Promise<std::optional<std::string>> readRequestHead(kj::AsyncInputStream& in) {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    char c = 0;
    // With a minimum of one byte, tryRead gives 0 only at the end of the stream. A head cut short
    // there is dropped, not returned in part.
    if (co_await in.tryRead(&c, 1, 1) == 0) {
      co_return std::nullopt;
    }
    head.push_back(c);
  }
  co_return head;
}

// No header is added or checked, so a Content-Length that disagrees with the body is sent
// unchanged.
std::string serialize(const Answer& answer) {
  std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
  for (const auto& [name, value] : answer.headers) {
    text += name + ": " + value + "\r\n";
  }
  return text + "\r\n" + answer.body + answer.trailing;
}

kj::Promise<void> waitForClientToLeave(kj::AsyncInputStream& in) {
  char buffer[256];
  // What the client still sends is read and thrown away until the end of the stream.
  while (co_await in.tryRead(buffer, 1, sizeof buffer) > 0) {
  }
}

kj::Promise<void> serveRpc(kj::AsyncIoStream& connection) {
  // Both objects live in the coroutine's frame until the client disconnects. The RPC system refers
  // to the network, so it is declared second and destroyed first.
  capnp::TwoPartyVatNetwork network(connection, capnp::rpc::twoparty::Side::SERVER);
  auto rpcSystem = capnp::makeRpcServer(network, kj::heap<FakeReflection>());
  co_await network.onDisconnect();
}

class IgnoreFailures final : public kj::TaskSet::ErrorHandler {
 public:
  // A task set reports a failed task here, so one connection's failure does not reach the accept
  // loop or the other connections.
  void taskFailed(kj::Exception&&) override {}
};

}  // namespace

std::string helloJson(const HelloFields& fields) {
  // The kind is written unconditionally, so each optional key can bring its own leading comma.
  // With protocol and schema absent, the other defaults give
  // {"kind":"orchestrator","kxVer":"26.11.0"}.
  std::string json = "{\"kind\":" + jsonString(fields.kind);
  if (fields.protocol) {
    json += ",\"protocol\":" + jsonString(*fields.protocol);
  }
  if (fields.schema) {
    json += ",\"schema\":" + jsonString(*fields.schema);
  }
  if (fields.kxVer) {
    json += ",\"kxVer\":" + jsonString(*fields.kxVer);
  }
  return json + "}";
}

std::string helloBlock(std::string_view json) {
  // Two bytes are kept back for the line feed and the NUL: 254 bytes of JSON put them at 254 and
  // 255, with no spaces between.
  KJ_REQUIRE(json.size() <= helloBlockSize - 2, "hello JSON too long for the block", json.size());
  std::string block(helloBlockSize, ' ');
  block.replace(0, json.size(), json);
  block[json.size()] = '\n';
  block.back() = '\0';
  return block;
}

std::string descriptorBody(const DescriptorFields& fields) {
  capnp::MallocMessageBuilder message;
  auto descriptor = message.initRoot<DescriptorResult>().initOk();
  descriptor.setHost(fields.host.c_str());
  descriptor.setPort(fields.port);
  descriptor.setUid(kj::arrayPtr(reinterpret_cast<const kj::byte*>(fields.uid.data()), fields.uid.size()));
  descriptor.setProtocol(static_cast<vornak_capnp::ClientWireProtocol>(fields.protocol));
  descriptor.setFlag(fields.flag);
  descriptor.setVersion(fields.version.c_str());
  return messageBytes(message);
}

std::string orchestratorErrorBody(std::uint16_t code, std::string_view message) {
  capnp::MallocMessageBuilder builder;
  auto error = builder.initRoot<DescriptorResult>().initErr();
  // Cap'n Proto enums travel as 16-bit numbers, so a code without an enumerant can be sent too.
  error.setCode(static_cast<vornak_capnp::ErrorCode>(code));
  error.setMessage(kj::heapString(message.data(), message.size()));
  return messageBytes(builder);
}

Answer switchingProtocols(std::string upgrade) {
  Answer answer;
  answer.headers = {{"Connection", "Upgrade"},
                    {"Upgrade", std::move(upgrade)},
                    {"Vornak-Kernel-Uid", std::string(kernelUidText)},
                    {"Vornak-Kernel-Version", std::string(kernelVersionText)}};
  // Status and reason keep their defaults for a 101. Without this flag the sending side would be
  // shut down right after the head.
  answer.serveRpc = true;
  return answer;
}

Answer answerWithBody(unsigned status, std::string contentType, std::string body) {
  Answer answer;
  answer.status = status;
  // The reason is only filler for other statuses: 404 goes out as "404 Scripted".
  answer.reason = status == 200 ? "OK" : "Scripted";
  // The length is taken here, before the body is moved away below.
  answer.headers = {{"Vornak-Kernel-Uid", std::string(kernelUidText)},
                    {"Content-Type", std::move(contentType)},
                    {"Content-Length", std::to_string(body.size())}};
  answer.body = std::move(body);
  return answer;
}

kj::Promise<void> FakeDataServer::serve(kj::Own<kj::AsyncIoStream> connection) {
  try {
    if (!script_.hello) {
      // Suspends for good while the frame keeps the connection open; dropping the promise ends it.
      co_await kj::Promise<void>(kj::NEVER_DONE);
    }
    co_await connection->write(script_.hello->data(), script_.hello->size());
    if (script_.hangUp == Script::HangUp::afterHello) {
      co_return;
    }

    auto head = co_await readRequestHead(*connection);
    if (!head) {
      co_return;
    }
    // Stored before the hang-up check, so a test can still read the request of a connection closed
    // right after it.
    requestHeads_.push_back(std::move(*head));
    if (script_.hangUp == Script::HangUp::afterRequestHead) {
      co_return;
    }
    if (!script_.answer) {
      co_await kj::Promise<void>(kj::NEVER_DONE);
    }

    // The buffer has to stay alive until the write completes, which a local of the coroutine does.
    const auto bytes = serialize(*script_.answer);
    co_await connection->write(bytes.data(), bytes.size());
    if (script_.answer->serveRpc) {
      co_await serveRpc(*connection);
    } else {
      // The client sees the end of the stream after the body. Reading on until it closes keeps the
      // connection from being torn down while it still sends.
      connection->shutdownWrite();
      co_await waitForClientToLeave(*connection);
    }
  } catch (const kj::Exception&) {
    // The client went away mid-script; that is its right.
  }
}

kj::Promise<void> FakeDataServer::acceptLoop(kj::ConnectionReceiver& receiver) {
  IgnoreFailures ignoreFailures;
  // Declared after the handler it refers to, so it is destroyed first. Dropping the loop destroys
  // the set and cancels the connections still being served.
  kj::TaskSet connections(ignoreFailures);
  for (;;) {
    auto connection = co_await receiver.accept();
    // The task is not awaited here, so a connection that stays silent does not hold up the next
    // accept.
    connections.add(serve(kj::mv(connection)));
  }
}

}  // namespace vornak::testing
