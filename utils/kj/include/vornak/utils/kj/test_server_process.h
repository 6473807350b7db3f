#pragma once

// The main loop of the test servers that run as processes (started by tests outside C++): listen on
// 127.0.0.1 with a port of the system's choice, tell the parent which, and serve until the parent
// closes standard input or kills the process. Header-only; for tests, never part of the module.

#include <kj/async-io.h>

#include <unistd.h>

#include <iostream>
#include <utility>

namespace vornak::kj_asio::testing {

namespace detail {

inline kj::Promise<void> untilEndOfInput(kj::AsyncInputStream& input) {
  char buffer[64];
  while (co_await input.tryRead(buffer, 1, sizeof buffer) > 0) {
  }
}

}  // namespace detail

// Makes a `Server` of `arguments`, prints "port <n>" and a line feed on standard output, then runs
// `server.acceptLoop(receiver)` until standard input ends. Returns the process's exit status. The
// server lives inside the event loop's lifetime: connections that a client closed just before the
// end of input still have events queued, which the server's end cancels before the loop goes.
template <typename Server, typename... Arguments>
int serveUntilEndOfInput(Arguments&&... arguments) {
  auto io = kj::setupAsyncIo();
  Server server(std::forward<Arguments>(arguments)...);
  auto address = io.provider->getNetwork().parseAddress("127.0.0.1", 0).wait(io.waitScope);
  auto receiver = address->listen();
  std::cout << "port " << receiver->getPort() << std::endl;

  auto input = io.lowLevelProvider->wrapInputFd(STDIN_FILENO);
  server.acceptLoop(*receiver).exclusiveJoin(detail::untilEndOfInput(*input)).wait(io.waitScope);
  return 0;
}

}  // namespace vornak::kj_asio::testing
