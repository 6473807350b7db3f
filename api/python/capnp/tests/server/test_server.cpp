// test_server: a plain Cap'n Proto server of `TestService` (tests/schemas/test_service.capnp), for the
// context's Python tests and benchmarks.
//
//   test_server [--reflection] [--silent] [--handoff]
//
// Listens on 127.0.0.1 with a port of the system's choice, prints "port <n>" and a line feed on
// standard output, and serves every connection until standard input ends (or the process is
// killed). With --reflection the bootstrap capability also answers the maker's `Reflection`
// interface (the schema of `TestService`, version "1.0.0"); without it those calls are unimplemented.
// With --silent it accepts connections and never reads or answers anything. `TestService.exit` ends
// the process at once with status 0. With --handoff every `ping` and `echo` makes a round trip to
// a second thread with an event loop of its own before it answers, as a Python `listen` server's
// worker does with its asyncio loop: what a server pays for that hand-off alone, without any Python,
// for the benchmark to print beside its figures.

#include "test_service_server.h"

#include "vornak/utils/kj/test_server_process.h"

#include <kj/async-io.h>
#include <kj/mutex.h>
#include <kj/thread.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>

namespace {

using vornak::testing::TestServerOptions;

// A thread that runs an event loop of its own, idle but for the functions handed to it, until
// dropped.
class HandOffThread {
 public:
  HandOffThread() : thread([this] { run(); }) {}
  HandOffThread(const HandOffThread&) = delete;
  HandOffThread& operator=(const HandOffThread&) = delete;
  ~HandOffThread() { started().stop->fulfill(); }

  // The thread's executor, valid while this lives. Waits for the thread to start.
  const kj::Executor& executor() { return *started().executor; }

 private:
  struct Started {
    const kj::Executor* executor = nullptr;
    kj::CrossThreadPromiseFulfiller<void>* stop = nullptr;  // ends the thread's loop
  };

  void run() {
    auto io = kj::setupAsyncIo();
    auto stop = kj::newPromiseAndCrossThreadFulfiller<void>();
    *state.lockExclusive() = Started{&kj::getCurrentThreadExecutor(), stop.fulfiller.get()};
    stop.promise.wait(io.waitScope);
  }

  Started started() {
    return state.when([](const Started& started) { return started.stop != nullptr; },
                      [](const Started& started) { return started; });
  }

  kj::MutexGuarded<Started> state;
  kj::Thread thread;  // last: joined before the state goes
};

struct Arguments {
  TestServerOptions options;
  bool handOff = false;
};

Arguments parseArguments(int argc, char** argv) {
  Arguments parsed;
  auto& options = parsed.options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--reflection") {
      options.reflection = true;
    } else if (arg == "--silent") {
      options.silent = true;
    } else if (arg == "--handoff") {
      parsed.handOff = true;
    } else {
      std::cerr << "test_server: unknown argument '" << arg
                << "'\nusage: test_server [--reflection] [--silent] [--handoff]\n";
      std::exit(2);
    }
  }
  return parsed;
}

}  // namespace

int main(int argc, char** argv) {
  auto [options, handOff] = parseArguments(argc, argv);
  std::optional<HandOffThread> handOffThread;
  if (handOff) {
    options.handOffTo = &handOffThread.emplace().executor();
  }
  return vornak::kj_asio::testing::serveUntilEndOfInput<vornak::testing::TestServiceServer>(options);
}
