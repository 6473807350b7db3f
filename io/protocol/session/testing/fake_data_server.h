#pragma once

// A scripted stand-in for the maker's data server, for tests only (never part of the module).
//
// It speaks the wire of the real server: the 256-byte hello block first, then it reads the HTTP
// request head, then it sends the answer the script names (a 101 followed by Cap'n Proto RPC with a
// bootstrap capability on the same stream, a 200 with a Cap'n Proto body, any other status), or
// stays silent at the step the script says. It serves an in-process stream (one end of
// `kj::newTwoWayPipe()`) or the connections of a listening socket.

#include <kj/async-io.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornak::testing {

// ---------------------------------------------------------------------------------------------
// Wire pieces

// The fields of a hello record, written as JSON text by hand (not through the client's codec, so
// the two check each other). An absent optional leaves the key out.
struct HelloFields {
  std::string kind = "orchestrator";
  std::optional<std::string> protocol = "capnp";
  std::optional<std::string> schema = "1.17.0";
  std::optional<std::string> kxVer = "26.11.0";
};
std::string helloJson(const HelloFields& fields);

// The 256-byte hello block around `json` (at most 254 bytes): the text, a line feed, spaces up to
// byte 254 and a NUL at byte 255.
std::string helloBlock(std::string_view json);

// A kernel descriptor as it travels; `protocol` is the raw enumerant so that tests can send values
// the client does not know.
struct DescriptorFields {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8004;
  std::string uid = std::string(16, '\x11');  // raw bytes, normally exactly 16
  std::uint16_t protocol = 1;
  bool flag = false;
  std::string version = "1.2.3";
};

// Bodies: a `Result(KernelDescriptor, Orchestrator.Error)` message in the standard unpacked stream
// framing, holding a descriptor or an orchestrator error.
std::string descriptorBody(const DescriptorFields& fields);
std::string orchestratorErrorBody(std::uint16_t code, std::string_view message);

// The uid and version headers of a normal answer.
inline constexpr std::string_view kernelUidText = "6f1c0f0e-1d2b-4a5c-9e8f-0123456789ab";
inline constexpr std::string_view kernelVersionText = "3.4.5";

// One HTTP answer, written exactly as given.
struct Answer {
  unsigned status = 101;
  std::string reason = "Switching Protocols";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bytes sent in the same write as the head and body, as a server does that starts talking the
  // new protocol at once.
  std::string trailing;
  // After the answer, serve Cap'n Proto RPC on the connection (the bootstrap capability answers
  // `Reflection.getReflectionVersion`); otherwise shut down the sending side.
  bool serveRpc = false;
};

// A 101 to `upgrade` with the kernel headers, serving RPC afterwards.
Answer switchingProtocols(std::string upgrade = "capnp");
// `status` with the uid header, the content type and a body of that length.
Answer answerWithBody(unsigned status, std::string contentType, std::string body);

struct Script {
  // Sent first; absent: send nothing and keep the connection open.
  std::optional<std::string> hello = helloBlock(helloJson({}));
  // Sent after the request head; absent: read the head, then keep silent with the connection open.
  std::optional<Answer> answer = switchingProtocols();
  // Where the server closes the connection instead of going on.
  enum class HangUp { never, afterHello, afterRequestHead };
  HangUp hangUp = HangUp::never;
};

// ---------------------------------------------------------------------------------------------
// The server

// Lives on one event-loop thread; must outlive every promise it returns.
class FakeDataServer {
 public:
  explicit FakeDataServer(Script script) : script_(std::move(script)) {}

  // Serves one connection by the script. Resolves once the client has gone away (or at once when
  // the client leaves early); never rejects for the client's behaviour. Dropping it closes the
  // connection.
  kj::Promise<void> serve(kj::Own<kj::AsyncIoStream> connection);

  // Serves every connection that `receiver` accepts, each as `serve` does, until dropped.
  kj::Promise<void> acceptLoop(kj::ConnectionReceiver& receiver);

  // The request heads received so far (request line and headers up to the empty line), in order.
  const std::vector<std::string>& requestHeads() const { return requestHeads_; }

 private:
  Script script_;
  std::vector<std::string> requestHeads_;
};

}  // namespace vornak::testing
