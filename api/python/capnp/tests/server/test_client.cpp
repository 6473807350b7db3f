// test_client: a plain Cap'n Proto client of `TestService` (tests/schemas/test_service.capnp), the
// C++ side of the RPC benchmark: a blocking `.send().wait()` loop, the reference for this package.
//
//   test_client --port=<n> [--host=<name>] [--bench=<workload>[,<workload>...]] [--handoff]
//
// Without --bench it calls `ping` once and prints "ok". With --bench it runs the named workloads in
// the order given and prints "<workload>_<figure> <value>" lines, where the figures are `us` (mean
// latency of a call, or for `inflight` of a round), `cpu_us` (CPU time of the whole process per call,
// from getrusage) and, for `inflight`, `calls_per_s`:
//   sequential  one awaited `ping` after the other
//   paced       one `ping` every 2 ms (latency and CPU per call at a steady, light pace)
//   inflight    rounds of 64 `ping` calls in flight at once
//   echo1k      `echo` carrying 1 KiB of Float64 samples, one after the other
//   echo1m      the same with 1 MiB
// With --handoff the connection lives on a thread of its own with its own event loop, and the main
// thread hands each round to it and waits for the round's end, as a context's loop thread does with
// its worker: what a client pays for that hand-off alone, without any Python, for the benchmark to
// print beside its figures.
// Exits with 1 and the failure on standard error when a call fails.

#include "test_service.capnp.h"

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <kj/debug.h>
#include <kj/mutex.h>
#include <kj/thread.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using vornak_test::TestService;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  unsigned port = 0;
  std::vector<std::string> workloads;
  bool handOff = false;
};

[[noreturn]] void usage(std::string_view bad) {
  std::cerr << "test_client: bad argument '" << bad
            << "'\nusage: test_client --port=<n> [--host=<name>] [--bench=<workload>[,<workload>...]] "
               "[--handoff]\n";
  std::exit(2);
}

Options parseArguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--bench=")) {
      std::string_view list = arg.substr(8);
      while (!list.empty()) {
        const auto comma = list.find(',');
        options.workloads.emplace_back(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    } else if (arg.starts_with("--host=")) {
      options.host = std::string(arg.substr(7));
    } else if (arg == "--handoff") {
      options.handOff = true;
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

// CPU time of the process so far (all threads, user and system), in microseconds.
double cpuMicroseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

// Runs `rounds` rounds of `round` (each making `callsPerRound` calls) after a few unmeasured ones,
// and prints the mean latency of a round, the CPU time per call and, for rounds of several calls,
// the calls per second. `pause` is kept between the start of one round and the next.
void measure(const std::string& name, int rounds, const std::function<void()>& round,
             std::chrono::microseconds pause = {}, int callsPerRound = 1) {
  for (int i = 0; i < 10; ++i) {
    round();
  }
  double busy = 0;
  const double cpuStart = cpuMicroseconds();
  auto next = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_until(next);
    const auto start = Clock::now();
    round();
    busy += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    next = start + pause;
  }
  std::cout << name << "_us " << busy / rounds << "\n"
            << name << "_cpu_us " << (cpuMicroseconds() - cpuStart) / rounds / callsPerRound << "\n";
  if (callsPerRound > 1) {
    std::cout << name << "_calls_per_s " << callsPerRound * rounds / busy * 1e6 << "\n";
  }
  std::cout << std::flush;
}

// A round of a workload: the promise of its calls, made on the thread of the connection.
using Round = std::function<kj::Promise<void>()>;
// Runs a round to its end, on whichever thread makes the calls.
using RunRound = std::function<void(const Round&)>;

kj::Promise<void> echo(TestService::Client& service, unsigned samples) {
  auto request = service.echoRequest();
  auto list = request.initSamples(samples);
  for (unsigned j = 0; j < samples; ++j) {
    list.set(j, j * 0.5);
  }
  return request.send().ignoreResult();
}

void bench(const std::string& workload, TestService::Client& service, const RunRound& run) {
  const auto measured = [&run](const Round& round) { return [&run, round] { run(round); }; };
  const Round ping = [&service] { return service.pingRequest().send().ignoreResult(); };
  if (workload == "sequential") {
    measure(workload, 5000, measured(ping));
  } else if (workload == "paced") {
    measure(workload, 500, measured(ping), std::chrono::milliseconds(2));
  } else if (workload == "inflight") {
    constexpr int inFlight = 64;
    measure(
        workload, 300,
        measured([&service] {
          kj::Vector<kj::Promise<void>> calls(inFlight);
          for (int i = 0; i < inFlight; ++i) {
            calls.add(service.pingRequest().send().ignoreResult());
          }
          return kj::joinPromises(calls.releaseAsArray());
        }),
        {}, inFlight);
  } else if (workload == "echo1k") {
    measure(workload, 2000, measured([&service] { return echo(service, 1024 / sizeof(double)); }));
  } else if (workload == "echo1m") {
    measure(workload, 50, measured([&service] { return echo(service, 1024 * 1024 / sizeof(double)); }));
  } else {
    usage(workload);
  }
}

// Connects to the server and runs `use` with its `TestService` and the way to run rounds on the
// connection's thread. Failures propagate.
using UseService = std::function<void(TestService::Client&, const RunRound&)>;

void onThisThread(const Options& options, const UseService& use) {
  auto io = kj::setupAsyncIo();
  auto address = io.provider->getNetwork().parseAddress(options.host, options.port).wait(io.waitScope);
  auto stream = address->connect().wait(io.waitScope);
  capnp::TwoPartyClient client(*stream);
  auto service = client.bootstrap().castAs<TestService>();
  use(service, [&io](const Round& round) { round().wait(io.waitScope); });
}

// The connection on a thread of its own, which runs until `use` has returned; this thread hands it
// every round and waits.
void onAThreadOfItsOwn(const Options& options, const UseService& use) {
  struct Connected {
    const kj::Executor* executor = nullptr;
    TestService::Client* service = nullptr;
    kj::CrossThreadPromiseFulfiller<void>* stop = nullptr;  // ends the thread's wait
    std::string failure;  // the connection's, when it failed
    bool done = false;
  };
  kj::MutexGuarded<Connected> connected;
  kj::Thread thread([&] {
    KJ_IF_MAYBE (failure, kj::runCatchingExceptions([&] {
                   auto io = kj::setupAsyncIo();
                   auto address =
                       io.provider->getNetwork().parseAddress(options.host, options.port).wait(io.waitScope);
                   auto stream = address->connect().wait(io.waitScope);
                   capnp::TwoPartyClient client(*stream);
                   auto service = client.bootstrap().castAs<TestService>();
                   auto stop = kj::newPromiseAndCrossThreadFulfiller<void>();
                   *connected.lockExclusive() =
                       Connected{&kj::getCurrentThreadExecutor(), &service, stop.fulfiller.get(), {}, true};
                   stop.promise.wait(io.waitScope);
                 })) {
      *connected.lockExclusive() = Connected{nullptr, nullptr, nullptr, failure->getDescription().cStr(), true};
    }
  });
  const auto ready = connected.when([](const Connected& state) { return state.done; },
                                    [](const Connected& state) { return state; });
  if (ready.service == nullptr) {
    kj::throwFatalException(kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__, kj::str(ready.failure)));
  }
  KJ_DEFER(ready.stop->fulfill());
  const kj::Executor& executor = *ready.executor;
  use(*ready.service, [&executor](const Round& round) { executor.executeSync([&round] { return round(); }); });
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseArguments(argc, argv);
  try {
    (options.handOff ? onAThreadOfItsOwn : onThisThread)(
        options, [&options](TestService::Client& service, const RunRound& run) {
          if (options.workloads.empty()) {
            run([&service] { return service.pingRequest().send().ignoreResult(); });
            std::cout << "ok" << std::endl;
          }
          for (const auto& workload : options.workloads) {
            bench(workload, service, run);
          }
        });
  } catch (const kj::Exception& exception) {
    std::cerr << "test_client: " << exception.getDescription().cStr() << std::endl;
    return 1;
  }
  return 0;
}
