// test_server: a plain Cap'n Proto server of `TestService` (tests/schemas/test_service.capnp), for the
// context's Python tests and benchmarks.
//
//   test_server [--reflection] [--silent]
//
// Listens on 127.0.0.1 with a port of the system's choice, prints "port <n>" and a line feed on
// standard output, and serves every connection until standard input ends (or the process is
// killed). With --reflection the bootstrap capability also answers the maker's `Reflection`
// interface (the schema of `TestService`, version "1.0.0"); without it those calls are unimplemented.
// With --silent it accepts connections and never reads or answers anything. `TestService.exit` ends
// the process at once with status 0.

#include "test_service_server.h"

#include "vornak/utils/kj/test_server_process.h"



#include <cstdlib>
#include <iostream>
#include <string_view>

namespace {

using vornak::testing::TestServerOptions;

TestServerOptions parseArguments(int argc, char** argv) {
  TestServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--reflection") {
      options.reflection = true;
    } else if (arg == "--silent") {
      options.silent = true;
    } else {
      std::cerr << "test_server: unknown argument '" << arg
                << "'\nusage: test_server [--reflection] [--silent]\n";
      std::exit(2);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  return vornak::kj_asio::testing::serveUntilEndOfInput<vornak::testing::TestServiceServer>(
      parseArguments(argc, argv));
}
