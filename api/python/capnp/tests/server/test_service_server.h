#pragma once

// The server side of `TestService` (tests/schemas/test_service.capnp), for tests only: served
// in-process by the C++ tests and as the executable `test_server` for the Python tests and the
// benchmark.

#include "test_service.capnp.h"

#include <kj/async-io.h>

namespace vornak::testing {

struct TestServerOptions {
  // The bootstrap capability also answers the maker's `Reflection` interface with the schema of
  // `TestService`; otherwise those calls are unimplemented.
  bool reflection = false;
  // Accept connections and never read or answer anything.
  bool silent = false;
  // When set, every `ping` and `echo` makes a round trip to the thread of this executor before it
  // answers, as a server whose calls are answered on another thread does. Must outlive the server.
  const kj::Executor* handOffTo = nullptr;
};

// Lives on one event-loop thread and must outlive the promises it returns; dropping it ends every
// connection it serves.
class TestServiceServer {
 public:
  explicit TestServiceServer(TestServerOptions options);

  // Serves one connection until the client leaves or calls `dropConnection`.
  kj::Promise<void> serve(kj::Own<kj::AsyncIoStream> stream);

  // Serves every connection that `receiver` accepts, each on its own, until dropped.
  kj::Promise<void> acceptLoop(kj::ConnectionReceiver& receiver);

 private:
  class IgnoreFailures final : public kj::TaskSet::ErrorHandler {
   public:
    void taskFailed(kj::Exception&&) override {}
  };

  TestServerOptions options;
  IgnoreFailures ignoreFailures;
  kj::TaskSet connections;
};

}  // namespace vornak::testing
