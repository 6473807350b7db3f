#pragma once

// The client's side of the hello exchange with a server of the maker's family: before any HTTP or
// Cap'n Proto traffic the server sends a 256-byte hello block; the client reads it and checks that
// the server speaks a compatible session schema, is the kind of server expected and (if asked)
// runs a matching product release. The client itself never sends a hello.

#include "io/protocol/session/client/version_check.h"
#include "version/src/cal_ver.h"
#include "version/src/sem_ver.h"
#include "vornak/io/protocol/capnp/common/hello_msg.capnp.h"
#include "vornak/utils/kj/hopefully.h"

#include <kj/async-io.h>

#include <cstdint>

namespace vornak {

class PreCapnpHandshake {
 public:
  PreCapnpHandshake() = delete;

  // The kind of server the client expects, standing for the hello's `kind` values `unknown`,
  // `orchestrator` and `ubk`. The protocol upgrade expects `orchestrator`.
  enum class ServerType : std::uint8_t {
    unknown = 0,
    orchestrator = 1,
    ubk = 2,
  };

  struct HandshakeResult {
    // The connection, positioned just after the hello block.
    kj::Own<kj::AsyncIoStream> stream;
    SemVer schemaVersion;
    vornak_capnp::HelloMsg::Protocol protocol;
    CalVer releaseVersion;
  };

  // The synchronous functions below hold no state and may run on any thread.

  // The client's session-schema version, `Session.capabilityVersion` (1.17.0).
  static const SemVer& clientVersion();

  // Parses a received block; a block whose last byte is not NUL, or whose JSON the codec rejects,
  // is logged (debug, bytes escaped) and throws `QNIOInternalException` "The server cannot be
  // recognized as a Vornak Server. Please make sure host and port are correct.".
  static kj::Own<vornak_capnp::HelloMsg::Reader> parseHelloMessage(const kj::ArrayPtr<const kj::byte>& block);

  // Throws, in this order of checks: the version types' own failures for an unreadable `schema` or
  // `kxVer`; `ApiVersionMismatchException` when the schema major numbers differ; `QNIOInternalException`
  // for another kind of server; then what `checkVersionMatch` throws under `policy`.
  static void checkServerHelloMessage(const vornak_capnp::HelloMsg::Reader& hello, ServerType serverType,
                                      OnKaltraVersionMismatch policy);

  static kj::Own<vornak_capnp::HelloMsg::Reader> parseAndCheckHelloMessage(
      const kj::ArrayPtr<const kj::byte>& block, ServerType serverType, OnKaltraVersionMismatch policy);

  // Reads the block from `stream`, parses and checks it. Every failure, also of the read (the
  // network helpers' error), is the error value; the promise itself never rejects. The stream is
  // owned by the handshake until it returns it in the result; on failure or cancellation it is
  // closed. Runs on the stream's event-loop thread.
  static kj_asio::Hopefully<HandshakeResult> doClientSideHandshake(kj::Own<kj::AsyncIoStream> stream,
                                                                   ServerType serverType,
                                                                   OnKaltraVersionMismatch policy);

  // Reads the 256 bytes and checks nothing: schema 0.0.0, protocol `unknown`, release unset. Fails
  // only when fewer bytes arrive.
  static kj_asio::Hopefully<HandshakeResult> doClientSideHandshakeNoCheck(kj::Own<kj::AsyncIoStream> stream);
};

}  // namespace vornak
