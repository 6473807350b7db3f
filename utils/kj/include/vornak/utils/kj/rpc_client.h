#pragma once

#include <capnp/capability.h>
#include <capnp/message.h>
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include "core/exception_or.h"
#include "vornak/utils/kj/reusing_message_stream.h"

namespace vornak::kj_asio {

// The client end of one two-party Cap'n Proto RPC connection over a byte stream.
//
// Owns the stream, the network on it and the RPC system, which exports nothing of its own.
// Received messages are read through a `ReusingMessageStream` (default bound): large responses
// received one after the other reuse the memory of those already released. Destroying it ends the
// RPC system, then the network, then the message stream (freeing the memory it kept), then the
// stream, which closes the connection and breaks every capability obtained from it; a failure there
// ends the process.
// Lives on the event-loop thread that created it.
class RpcClient {
 public:
  // `options` apply to every message received on the connection.
  RpcClient(kj::Own<kj::AsyncIoStream>&& stream, capnp::ReaderOptions options);
  ~RpcClient() noexcept;

  // The server's bootstrap capability, returned at once without waiting for the server's answer.
  // Each call asks for it anew.
  capnp::Capability::Client getMain();

  // Success once the peer has disconnected; an error value (code: the KJ type in the "kj"
  // category, "Unexpected exception while waiting for disconnection: <description>") if the
  // connection fails instead.
  kj::Promise<ExceptionOr<void>> onDisconnect();

 private:
  kj::Own<kj::AsyncIoStream> stream;
  ReusingMessageStream messages;
  capnp::TwoPartyVatNetwork network;
  capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpcSystem;
};

}  // namespace vornak::kj_asio
