#pragma once

#include <capnp/capability.h>
#include <capnp/message.h>
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include "core/exception_or.h"
#include "vornak/utils/kj/async.h"
#include "vornak/utils/kj/peer_bounded_message_stream.h"
#include "vornak/utils/kj/reusing_message_stream.h"

namespace vornak::kj_asio {

// The client end of one two-party Cap'n Proto RPC connection over a byte stream.
//
// Owns the stream, the network on it and the RPC system, which exports nothing of its own.
// Received messages are read through a `ReusingMessageStream` (default bound): large responses
// received one after the other reuse the memory of those already released, and one that no memory
// can be had for is read past and fails its question alone (see `PeerBoundedMessageStream`). Each is
// read under a traversal limit that grows with it (`traversal`): an answer of any size can be copied
// and read whole, while a small one whose pointers share their targets cannot make its readers walk
// gigabytes. The server may ask questions too (bootstraps, calls of capabilities the client sent
// it): past `PeerBounds::openQuestionsPerPeer` of them left open the connection is closed with a
// DISCONNECTED error naming the limit, and a question asked with an id still in use closes it with
// a FAILED error naming the id (see `PeerBoundedMessageStream`). Destroying it ends the RPC system,
// then the network, then the message streams (freeing the memory they kept), then the stream, which
// closes the connection and breaks every capability obtained from it; a failure there ends the
// process. A connection that this side ended for a reason (a bound, a protocol fault) when it is
// destroyed is closed once the Abort that gives the reason is written and the sending half shut down,
// after a lingering close (`lingerBeforeClose`), within `LingeringClose::time` of the destruction:
// the peer reads the reason instead of a reset. Until then it lives on as a task of the thread's
// event loop, which cancels it when the loop goes.
// Lives on the event-loop thread that created it, whose loop must be the thread's
// `ThreadLocalExecutionContext`.
class RpcClient {
 public:
  // Each received message is read under the larger of Cap'n Proto's default traversal limit and
  // eight times its size: a copy of an answer reads it twice (its size, then its words), which
  // leaves reads in place of it a few whole passes.
  static constexpr ReusingMessageStream::SizedTraversal traversal{8 * 1024 * 1024, 8};

  // `options` apply to every message received on the connection, and bound `traversal`: the
  // traversal limit of `options` is the largest message taken and the most any one is traversed.
  // It also bounds what the connection sends, as Cap'n Proto refuses to send a message larger than
  // what it would take itself.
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
  struct Connection;

  ThreadLocalExecutor<AsyncBehavior::primary> executor;  // the thread's loop, for the lingering close
  kj::Own<Connection> connection;
};

}  // namespace vornak::kj_asio
