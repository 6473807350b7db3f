#pragma once

// The main loop of the test servers that run as processes (started by tests outside C++): listen on
// 127.0.0.1 with a port of the system's choice, tell the parent which, and serve until the parent
// closes standard input or kills the process. Header-only; for tests, never part of the module.

#include <kj/async-io.h>

#include <unistd.h>

#include <iostream>

namespace vornak::kj_asio::testing {

namespace detail {

inline kj::Promise<void> untilEndOfInput(kj::AsyncInputStream& input) {
  char buffer[64];
  while (co_await input.tryRead(buffer, 1, sizeof buffer) > 0) {
  }
}

}  // namespace detail

// Prints "port <n>" and a line feed on standard output, then runs `server.acceptLoop(receiver)`
// until standard input ends. Returns the process's exit status.
template <typename Server>
int serveUntilEndOfInput(Server& server) {
  auto io = kj::setupAsyncIo();
  auto address = io.provider->getNetwork().parseAddress("127.0.0.1", 0).wait(io.waitScope);
  auto receiver = address->listen();
  std::cout << "port " << receiver->getPort() << std::endl;

  auto input = io.lowLevelProvider->wrapInputFd(STDIN_FILENO);
  server.acceptLoop(*receiver).exclusiveJoin(detail::untilEndOfInput(*input)).wait(io.waitScope);
  return 0;
}

}  // namespace vornak::kj_asio::testing
