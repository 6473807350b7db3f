#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <kj/async-io.h>
#include <boost/asio/ip/address.hpp>

#include "vornak/utils/kj/async.h"
#include "vornak/utils/kj/connection_handler.h"
#include "vornak/utils/kj/task_set.h"

namespace vornak::kj_asio {

// Accepts TCP connections and hands every accepted stream to a `ConnectionHandler`.
//
// The accept loop runs in a `TerminatingTaskSet` named after the server: accept and handler
// failures are logged and the loop goes on, any other failure of the loop ends the process. After
// a failed accept the loop waits before it tries again (100 ms, doubling up to 5 s, back to 100 ms
// after the next success), so a lasting failure such as running out of descriptors does not spin.
// Failed accepts are logged by episode, from the first failure to the next accept that succeeds:
// a warning with the error when it starts (and when the error changes), a status line with the
// number of failed attempts when it ends.
//
// Belongs to one event-loop thread, which must run a `ThreadLocalExecutionContext` (the server
// holds a reference to it for its retry timer); every operation is called there. Destroying the
// server stops accepting and closes its listening sockets; connections already handed over are
// the handler's and stay open.
class TcpServer {
 public:
  static constexpr std::chrono::milliseconds initialRetryDelay{100};
  static constexpr std::chrono::milliseconds maxRetryDelay{5000};

  // Listens nowhere yet.
  TcpServer(kj::Network& network, ConnectionHandler& handler, std::string name,
            kj::SourceLocation location = {});
  // Accepts on a socket that is already listening; port and address are set before it returns.
  TcpServer(kj::Network& network, kj::Own<kj::ConnectionReceiver> receiver, ConnectionHandler& handler,
            std::string name, kj::SourceLocation location = {});
  // Binds `address` and `port` (0: any free port); throws what binding throws.
  TcpServer(kj::Network& network, ConnectionHandler& handler, std::string name, kj::SourceLocation location,
            const boost::asio::ip::address& address, std::uint16_t port);

  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Listens on `address` and `port` (0: a port chosen by the system) and starts accepting there.
  // A failure to convert the address, bind or listen is thrown and leaves the server as it was.
  // Calling it again without `stopAccepts()` adds a second socket with a loop of its own.
  void bind(const boost::asio::ip::address& address, std::uint16_t port);

  // Where the latest accept loop listens; 0 and 0.0.0.0 until one has started. After
  // `stopAccepts()` they keep their last values.
  std::uint16_t port() const { return boundPort; }
  boost::asio::ip::address bindAddress() const { return boundAddress; }
  // Whether the server listens beyond the loopback address (127.x.x.x or ::1).
  bool openMode() const;

  // Switches between all interfaces (0.0.0.0) and the loopback address (127.0.0.1), keeping the
  // port; does nothing when already in that mode. The new address is IPv4 even if the old one was
  // IPv6.
  void changeOpenMode(bool open);

  // Stops accepting and closes every listening socket of the server.
  void stopAccepts();

 private:
  kj::Promise<void> listenLoop(kj::Own<kj::ConnectionReceiver> receiver);

  std::uint16_t boundPort = 0;
  boost::asio::ip::address boundAddress = boost::asio::ip::address_v4::any();
  std::string name;
  kj::SourceLocation location;
  kj::Network& network;
  ConnectionHandler& handler;
  ThreadLocalExecutor<AsyncBehavior::primary> executor;  // the thread's loop, for the retry timer
  std::unique_ptr<TerminatingTaskSet> tasks;             // replaced by `stopAccepts()`
};

}  // namespace vornak::kj_asio
