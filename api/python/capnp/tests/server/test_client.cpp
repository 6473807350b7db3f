// test_client: a plain Cap'n Proto client of `TestService` (tests/schemas/test_service.capnp), the
// C++ side of the RPC benchmark.
//
//   test_client --port=<n> [--host=<name>] [--bench]
//
// Without --bench it calls `ping` once and prints "ok". With --bench it runs the benchmark's
// workloads against the server and prints one "<figure> <value>" line each:
//   sequential_ping_mean_us  mean latency of one awaited `ping` after the other
//   inflight64_calls_per_s   `ping` calls per second with 64 calls in flight
//   echo_1mb_mean_us         mean latency of an `echo` carrying 1 MB of Float64 samples
// Exits with 1 and the failure on standard error when a call fails.

#include "test_service.capnp.h"

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <kj/debug.h>
#include <kj/main.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

namespace {

using vornak_test::TestService;
using Clock = std::chrono::steady_clock;

constexpr int sequentialCalls = 2000;
constexpr int inFlight = 64;
constexpr int inFlightRounds = 200;
constexpr int echoCalls = 50;
constexpr unsigned echoSamples = 1024 * 1024 / sizeof(double);

struct Options {
  std::string host = "127.0.0.1";
  unsigned port = 0;
  bool bench = false;
};

[[noreturn]] void usage(std::string_view bad) {
  std::cerr << "test_client: bad argument '" << bad
            << "'\nusage: test_client --port=<n> [--host=<name>] [--bench]\n";
  std::exit(2);
}

Options parseArguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--bench") {
      options.bench = true;
    } else if (arg.starts_with("--host=")) {
      options.host = std::string(arg.substr(7));
    } else if (arg.starts_with("--port=")) {
      options.port = static_cast<unsigned>(std::atoi(std::string(arg.substr(7)).c_str()));
    } else {
      usage(arg);
    }
  }
  if (options.port == 0 || options.port > 65535) {
    usage("--port");
  }
  return options;
}

double microsecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void bench(TestService::Client& service, kj::WaitScope& waitScope) {
  auto start = Clock::now();
  for (int i = 0; i < sequentialCalls; ++i) {
    service.pingRequest().send().wait(waitScope);
  }
  std::cout << "sequential_ping_mean_us " << microsecondsSince(start) / sequentialCalls << std::endl;

  start = Clock::now();
  for (int round = 0; round < inFlightRounds; ++round) {
    kj::Vector<kj::Promise<void>> calls(inFlight);
    for (int i = 0; i < inFlight; ++i) {
      calls.add(service.pingRequest().send().ignoreResult());
    }
    kj::joinPromises(calls.releaseAsArray()).wait(waitScope);
  }
  const double seconds = microsecondsSince(start) / 1e6;
  std::cout << "inflight64_calls_per_s " << inFlight * inFlightRounds / seconds << std::endl;

  start = Clock::now();
  for (int i = 0; i < echoCalls; ++i) {
    auto request = service.echoRequest();
    auto samples = request.initSamples(echoSamples);
    for (unsigned j = 0; j < echoSamples; ++j) {
      samples.set(j, j * 0.5);
    }
    request.send().wait(waitScope);
  }
  std::cout << "echo_1mb_mean_us " << microsecondsSince(start) / echoCalls << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseArguments(argc, argv);
  auto io = kj::setupAsyncIo();
  try {
    auto address = io.provider->getNetwork().parseAddress(options.host, options.port).wait(io.waitScope);
    auto stream = address->connect().wait(io.waitScope);
    capnp::TwoPartyClient client(*stream);
    auto service = client.bootstrap().castAs<TestService>();
    if (options.bench) {
      bench(service, io.waitScope);
    } else {
      service.pingRequest().send().wait(io.waitScope);
      std::cout << "ok" << std::endl;
    }
  } catch (const kj::Exception& exception) {
    std::cerr << "test_client: " << exception.getDescription().cStr() << std::endl;
    return 1;
  }
  return 0;
}
