#pragma once

// Serving one Cap'n Proto capability over two-party RPC, one RPC system per connection, for as
// long as the peer stays connected. Everything here lives on one event-loop thread (a context's
// worker thread): streams, networks, RPC systems, capabilities and task sets are created, used
// and destroyed there. No locks.

#include <cstddef>
#include <memory>
#include <string>

#include <capnp/capability.h>
#include <capnp/message.h>
#include <kj/async-io.h>
#include <boost/property_tree/ptree.hpp>

#include "vornak/utils/kj/async.h"
#include "vornak/utils/kj/connection_handler.h"
#include "vornak/utils/kj/destructor_catcher.h"
#include "vornak/utils/kj/peer_bounded_message_stream.h"
#include "vornak/utils/kj/reusing_message_stream.h"
#include "vornak/utils/kj/task_set.h"

namespace vornak::kj_asio {

// A task set of served connections: each connection lives in one task until its peer disconnects,
// its network fails (logged at error severity as the failure of "disposal of <peer> connection"),
// or the server is destroyed, which closes every connection at once. A connection that the RPC
// system ends (a bound, a protocol fault, the peer gone) is closed once its Abort is written and
// its sending half shut down, after a lingering close (`lingerBeforeClose`): the peer reads the
// reason instead of a reset. It is closed `LingeringClose::time` after the reason at the latest,
// whatever is still unwritten: a peer that reads nothing does not keep it.
class RpcServer : public LoggingTaskSet {
 public:
  // What one connection can make the server hold (see `PeerBounds`), beyond the message being
  // received (memory for what has arrived of it, as `MessageReceiver` takes it, within the traversal
  // limit of the reader options) and the answers to the calls in flight, whose size is the served
  // program's choice.
  //
  // Calls taken and not yet answered. 64 calls in flight is what a client that keeps a connection
  // busy needs; HTTP/2 servers commonly allow 100 to 250 streams.
  static constexpr std::size_t callsInFlight = 128;
  // The calls being served, each by what it costs to hold (its message, the copy of its parameters
  // and `callFloorBytes`), and what waits to be written: 64 calls of 1 MiB in flight with their
  // answers take about 200 MiB. While the server awaits the peer's answers and refuses its calls,
  // what waits to be written stops the reads only once it passes this much on its own, so the calls
  // and what waits to be written may then take twice as much together.
  static constexpr std::size_t heldBytes = 256 * 1024 * 1024;
  // A call waiting for a Python callback holds about this much besides its parameters: the RPC
  // system's call state, the coroutines on both threads, the `Fulfiller` and the parameters' object.
  static constexpr std::size_t callFloorBytes = 20 * 1024;
  // Each received message is read under the larger of 64 Ki words (512 KiB) and eight times its own
  // size: a call is read a few times whole (the RPC system's look at it, the measure and the copy of
  // its parameters), and a few words of pointers that share their targets cannot stand for megabytes.
  static constexpr ReusingMessageStream::SizedTraversal traversal{64 * 1024, 8};
  // The memory of released calls that the server keeps for later calls of a similar size, whichever
  // of its connections they come on (the largest call: 8 Mi words): a server that takes large calls
  // one after the other reads each into memory that is mapped already, rather than memory grown
  // afresh as the call arrives and faulted in page by page.
  static constexpr std::size_t keptBytes = 64 * 1024 * 1024;
  // Refusals waiting to be written before the connection's reads wait for them (about 1 KiB each),
  // and ids of refused calls remembered once written (about 100 bytes each): a client that
  // pipelines on calls sent in a burst has its pipelined calls refused as long as fewer than this
  // many refusals come in between.
  static constexpr std::size_t refusalsQueued = 4 * 1024;
  static constexpr std::size_t refusedQuestionsKept = 4 * 1024;

  // The bounds above, and `PeerBounds::openQuestionsPerPeer`.
  static PeerBounds bounds();

  explicit RpcServer(kj::SourceLocation location = {});

  // Serves `bootstrap` on `stream`, within `bounds()`: past a bound the peer's next messages wait
  // unread until it is below again, or, while the server awaits answers of its own from the peer,
  // its new calls are refused as OVERLOADED (see `PeerBoundedMessageStream`), as is a call that no
  // memory can be had for, read past; a peer past the open questions, or one that asks again with an
  // id still in use, is disconnected. The peer is named
  // by its IP address for the log, or "unknown client" when the stream has none (an in-process
  // pipe). A KJ failure while setting the connection up is logged at debug severity and the
  // connection is dropped; any other exception reaches the caller.
  void newConnection(kj::Own<kj::AsyncIoStream>&& stream, capnp::Capability::Client bootstrap,
                     capnp::ReaderOptions options);

 private:
  // Shared by the connections' receivers and the calls they read; freed when all of them are gone.
  std::shared_ptr<detail::RunStore> releasedCalls;
  ThreadLocalExecutor<AsyncBehavior::primary> executor;  // the thread's loop, for the lingering closes
};

// The connection handler that serves one capability on every connection handed to it. Destroying
// it closes every connection it serves, then releases the capability.
class SingleCapabilityRpcServer final : public ConnectionHandler {
 public:
  // Without an `IoProvider`, descriptors cannot be taken over (see `doNewConnection`).
  SingleCapabilityRpcServer(capnp::Capability::Client api, const capnp::ReaderOptions& options,
                            kj::SourceLocation location = {});
  // `ioProvider` must outlive the server.
  SingleCapabilityRpcServer(IoProvider& ioProvider, capnp::Capability::Client api,
                            const capnp::ReaderOptions& options, kj::SourceLocation location = {});

  // A new reference to the served capability.
  capnp::Capability::Client api();

 protected:
  // The connection information is ignored.
  void doNewConnection(kj::Own<kj::AsyncIoStream>&& stream, boost::property_tree::ptree&& info) override;
  // The stream made from the descriptor owns it. Without an `IoProvider` this throws (code 0x801F)
  // and the descriptor stays with the caller.
  void doNewConnection(kj::AutoCloseFd&& fd, boost::property_tree::ptree&& info) override;

 private:
  IoProvider* ioProvider;  // not owned; null when descriptors cannot be taken over
  utils::DestructorCatcher<capnp::Capability::Client> served;
  capnp::ReaderOptions options;
  RpcServer server;  // destroyed first: connections go before the capability they serve
};

// A connection handler that replaces each accepted stream by another one (`transformStream`) and
// hands that to `target`. The replacement runs in the handler's own task set; its failure, or the
// target's, is logged at debug severity with the handler's name as the task's description.
// Destroying the handler cancels replacements still running.
class ProxyConnectionHandler : public ConnectionHandler {
 public:
  // `ioProvider` and `target` must outlive the handler.
  ProxyConnectionHandler(IoProvider& ioProvider, ConnectionHandler& target, std::string name,
                         kj::SourceLocation location = {});

 protected:
  // The connection information is dropped; the target gets an empty one.
  void doNewConnection(kj::Own<kj::AsyncIoStream>&& stream, boost::property_tree::ptree&& info) override;
  void doNewConnection(kj::AutoCloseFd&& fd, boost::property_tree::ptree&& info) override;

  virtual kj::Promise<kj::Own<kj::AsyncIoStream>> transformStream(kj::Own<kj::AsyncIoStream>&& stream) = 0;

 private:
  IoProvider& ioProvider;
  std::string name;
  ConnectionHandler& target;
  LoggingTaskSet tasks;
};

}  // namespace vornak::kj_asio
