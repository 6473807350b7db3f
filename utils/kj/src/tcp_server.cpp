/*
 * Accepts TCP connections in a coroutine and hands each stream to the connection handler. The
 * coroutine lives in a task set, so dropping the set is what stops it and closes its listening
 * socket. Address and port are read back from the socket when a loop starts and stay readable
 * after it stops, which lets a change of mode reuse the port. Failed accepts and throwing handlers
 * are logged and the loop goes on; an exception that left the loop would end the process through
 * the terminating set.
 */
#include "vornak/utils/kj/tcp_server.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string>
#include <utility>

#include <boost/property_tree/ptree.hpp>

#include "core/exception_reporting.h"
#include "logging/src/logger.h"
#include "vornak/utils/kj/network.h"

namespace vornak::kj_asio {
namespace {

using logging::Severity;
using logging::detail::LogRecord;

}  // namespace

// `this->name` is spelt out because a plain `name` would mean the parameter, whose text is moved
// into the member.
TcpServer::TcpServer(kj::Network& network, ConnectionHandler& handler, std::string name,
                     kj::SourceLocation location)
    : name(std::move(name)),
      location(location),
      network(network),
      handler(handler),
      tasks(std::make_unique<TerminatingTaskSet>(this->name, location)) {}

// Delegating first matters: the loop starts to run inside the call that creates it and writes
// members, so they must exist by then.
TcpServer::TcpServer(kj::Network& network, kj::Own<kj::ConnectionReceiver> receiver,
                     ConnectionHandler& handler, std::string name, kj::SourceLocation location)
    : TcpServer(network, handler, std::move(name), location) {
  tasks->add(listenLoop(kj::mv(receiver)));
}

TcpServer::TcpServer(kj::Network& network, ConnectionHandler& handler, std::string name,
                     kj::SourceLocation location, const boost::asio::ip::address& address, std::uint16_t port)
    : TcpServer(network, handler, std::move(name), location) {
  bind(address, port);
}

// Listening happens outside the task set, so a failure to listen is thrown to the caller. With
// port 0 the system picks one. Loops that already run are left alone, so `changeOpenMode` stops
// them first.
void TcpServer::bind(const boost::asio::ip::address& address, std::uint16_t port) {
  auto receiver = convertAddress(network, address, port)->listen();
  tasks->add(listenLoop(kj::mv(receiver)));
}

bool TcpServer::openMode() const {
  if (boundAddress.is_v4()) {
    return boundAddress.to_v4().to_bytes()[0] != 127;
  }
  return boundAddress != boost::asio::ip::address_v6::loopback();
}

void TcpServer::changeOpenMode(bool open) {
  if (open == openMode()) {
    return;
  }
  const auto port = boundPort;
  stopAccepts();
  bind(open ? boost::asio::ip::address(boost::asio::ip::address_v4::any())
            : boost::asio::ip::address(boost::asio::ip::address_v4::loopback()),
       port);
}

void TcpServer::stopAccepts() {
  tasks.reset();  // cancels the loops, which closes their sockets
  tasks = std::make_unique<TerminatingTaskSet>(name, location);
}

kj::Promise<void> TcpServer::listenLoop(kj::Own<kj::ConnectionReceiver> receiver) {
  // Runs at once up to the first accept, so port and address are set when the caller goes on.
  LogRecord(Severity::status) << "Starting TCP listen loop";
  try {
    boundAddress = getBindEndpoint(*receiver).address();
  } catch (...) {
    LogRecord(Severity::error) << "Failed to obtain the bind address of TCP server";
    boundAddress = boost::asio::ip::address_v4::any();
  }
  try {
    boundPort = static_cast<std::uint16_t>(receiver->getPort());
  } catch (...) {
    LogRecord(Severity::error) << "Failed to obtain port of TCP server";
    boundPort = 0;
  }

  auto retryDelay = initialRetryDelay;
  // The accepts that failed since the last one that succeeded, and the latest failure's text: a
  // lasting failure (out of descriptors) is logged when it starts, and when it ends.
  std::size_t failedAccepts = 0;
  std::string lastFailure;
  for (;;) {
    // A catch block cannot contain `co_await`, so a failure leaves this empty and the pause is
    // taken further down.
    kj::Maybe<kj::Own<kj::AsyncIoStream>> accepted;
    try {
      accepted = co_await receiver->accept();
    } catch (const kj::Exception& exception) {
      std::string failure = exception.getDescription().cStr();
      // Failures with texts A, A, B log A and B, yet count as three.
      if (failedAccepts++ == 0 || failure != lastFailure) {
        LogRecord(Severity::warning, "TCP server failed to accept new connection: {}", failure);
      }
      lastFailure = std::move(failure);
    }
    KJ_IF_MAYBE (stream, accepted) {
      retryDelay = initialRetryDelay;
      if (failedAccepts != 0) {
        LogRecord(Severity::status, "TCP server accepts new connections again after {} failed attempts",
                  failedAccepts);
        failedAccepts = 0;
      }
      try {
        handler.newConnection(kj::mv(*stream), boost::property_tree::ptree());
      } catch (...) {
        LogRecord(Severity::error, "Failed to handle new TCP connection: {}",
                  extractMessage(std::current_exception()));
      }
    } else {
      co_await executor.ioProvider().timer().afterDelay(retryDelay.count() * kj::MILLISECONDS);
      retryDelay = std::min(retryDelay * 2, maxRetryDelay);
    }
  }
}

}  // namespace vornak::kj_asio
