#pragma once

// Test helpers for the worker side: an event loop on the test thread that serves `TestService`
// in-process and drives the internal context's operations to their result.

#include "api/python/capnp/src/internal_context.h"
#include "api/python/capnp/src/schema_loader.h"
#include "test_service_server.h"
#include "vornak/utils/kj/async.h"
#include "vornak/utils/kj/fulfiller.h"

#include <capnp/schema-loader.h>
#include <gtest/gtest.h>
#include <kj/async-io.h>

#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

namespace vornak::python::testing {

// A result sink that keeps what it receives and wakes the test's loop.
template <typename T>
class Captured final : public utils::FulfillerImpl<T> {
 public:
  explicit Captured(kj::Own<kj::PromiseFulfiller<void>> done) : done(kj::mv(done)) {}
  ~Captured() noexcept override {
    if (done->isWaiting()) {
      done->reject(KJ_EXCEPTION(FAILED, "dropped without a result"));
    }
  }

  void fulfill(T&& value) override {
    result.emplace(std::move(value));
    done->fulfill();
  }
  void reject(std::exception_ptr&& error) override {
    result.emplace(std::move(error));
    done->fulfill();
  }

  std::optional<ExceptionOr<T>> result;

 private:
  kj::Own<kj::PromiseFulfiller<void>> done;
};

// The schema of `TestService` as a loaded interface.
inline std::shared_ptr<InterfaceSchemaWrapper> testServiceSchema() {
  auto loader = std::make_shared<capnp::SchemaLoader>();
  loader->loadCompiledTypeAndDependencies<vornak_test::TestService>();
  return std::make_shared<InterfaceSchemaWrapper>(loader, capnp::typeId<vornak_test::TestService>());
}

// The test thread's event loop with an internal context and any number of in-process servers.
struct WorkerLoop {
  // KJ objects may throw from their destructors; in a test that is a failure anyway.
  ~WorkerLoop() noexcept = default;

  // Starts a server on 127.0.0.1 with a free port and returns the port.
  std::uint16_t listen(vornak::testing::TestServerOptions options) {
    return serve(servers.emplace_back(options));
  }

  // Runs `server`'s accept loop on a free port of 127.0.0.1 and returns the port; `server` must
  // outlive the loop's tasks.
  template <typename Server>
  std::uint16_t serve(Server& server) {
    auto receiver = listener();
    const auto port = static_cast<std::uint16_t>(receiver->getPort());
    loops.add(server.acceptLoop(*receiver).attach(kj::mv(receiver)));
    return port;
  }

  // A port on which nothing listens.
  std::uint16_t closedPort() { return static_cast<std::uint16_t>(listener()->getPort()); }

  kj::Own<kj::ConnectionReceiver> listener() {
    return io().network().parseAddress("127.0.0.1", 0).wait(waitScope)->listen();
  }

  // Serves one end of a new pipe and returns the other.
  kj::Own<kj::AsyncIoStream> servedPipe() {
    auto pipe = PipeConnectionProvider::create();
    auto& server = servers.emplace_back(vornak::testing::TestServerOptions{});
    loops.add(server.serve(kj::mv(pipe.ends[0])));
    return kj::mv(pipe.ends[1]);
  }

  // Runs `start` with a fulfiller and the loop until the fulfiller is settled (10 s at most).
  template <typename T>
  ExceptionOr<T> await(const std::function<void(utils::Fulfiller<T>)>& start) {
    auto paf = kj::newPromiseAndFulfiller<void>();
    auto sink = std::make_shared<Captured<T>>(kj::mv(paf.fulfiller));
    start(utils::Fulfiller<T>(sink));
    io().timer().timeoutAfter(10 * kj::SECONDS, kj::mv(paf.promise)).wait(waitScope);
    return std::move(*sink->result);
  }

  ExceptionOr<ClientInformation> connect(ConnectionProvider provider,
                                         std::optional<std::shared_ptr<InterfaceSchemaWrapper>> schema) {
    return await<ClientInformation>(
        [this, &provider, &schema](utils::Fulfiller<ClientInformation> fulfiller) {
          context.connect(std::move(provider), std::move(schema), std::move(fulfiller));
        });
  }

  kj_asio::IoProvider& io() { return executor.ioProvider(); }

  class IgnoreFailures final : public kj::TaskSet::ErrorHandler {
   public:
    void taskFailed(kj::Exception&&) override {}
  };

  // Destroyed from the bottom up: the context first, so that its clients go before their servers.
  kj_asio::ThreadLocalExecutor<kj_asio::AsyncBehavior::primary> executor;
  kj::WaitScope& waitScope = executor.waitScope();
  std::list<vornak::testing::TestServiceServer> servers;
  IgnoreFailures ignoreFailures;
  kj::TaskSet loops{ignoreFailures};
  CapnpThreadInternalContext context{executor.ioProvider()};
};

}  // namespace vornak::python::testing
