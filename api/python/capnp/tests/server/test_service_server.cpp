/*
 * Every accepted stream gets its own two-party RPC connection, whose bootstrap object answers the
 * calls, and that connection lives as long as the promise returned by `serve`. `acceptLoop`
 * collects these promises in a task set, so the end or failure of one connection leaves the others
 * running. Calls run on the event-loop thread, and `ping` and `echo` may first wait for a round
 * trip to another executor. A fulfiller per connection lets a call end the connection that carried
 * it.
 */
#include "test_service_server.h"

#include "vornak/io/protocol/capnp/reflection/reflection.capnp.h"

#include <capnp/rpc-twoparty.h>
#include <capnp/schema-loader.h>
#include <kj/debug.h>

#include <unistd.h>

namespace vornak::testing {
namespace {

using vornak_capnp::Reflection;
using vornak_test::Counter;
using vornak_test::TestService;

class CounterImpl final : public Counter::Server {
 public:
  explicit CounterImpl(int64_t value) : value(value) {}

 protected:
  kj::Promise<void> increment(IncrementContext context) override {
    // The sum carries over between calls: a counter started at 5 answers 7 and then 10 to
    // increments by 2 and 3.
    value += context.getParams().getBy();
    context.getResults().setValue(value);
    return kj::READY_NOW;
  }

 private:
  int64_t value;
};

// Serves `TestService` and, when asked to, `Reflection` on the same capability.
class TestServiceImpl final : public TestService::Server, public Reflection::Server {
 public:
  TestServiceImpl(const TestServerOptions& options, kj::Own<kj::PromiseFulfiller<void>> dropConnection)
      : reflection(options.reflection),
        handOffTo(options.handOffTo),
        dropConnectionFulfiller(kj::mv(dropConnection)) {}

  DispatchCallResult dispatchCall(uint64_t interfaceId, uint16_t methodId,
                                  capnp::CallContext<capnp::AnyPointer, capnp::AnyPointer> context) override {
    // Both base classes bring a `dispatchCall`, so the interface id decides which one runs. With
    // reflection off, a reflection call goes on to `TestService`, which rejects the foreign id as
    // unimplemented.
    if (reflection && interfaceId == capnp::typeId<Reflection>()) {
      return Reflection::Server::dispatchCall(interfaceId, methodId, context);
    }
    return TestService::Server::dispatchCall(interfaceId, methodId, context);
  }

 protected:
  kj::Promise<void> ping(PingContext) override { return answered(); }

  kj::Promise<void> echo(EchoContext context) override {
    auto params = context.getParams();
    auto results = context.getResults();
    // The results are complete before the hand-off, so the other thread never touches the call
    // context.
    results.setText(params.getText());
    results.setSamples(params.getSamples());
    return answered();
  }

  kj::Promise<void> result(ResultContext context) override {
    auto params = context.getParams();
    auto result = context.getResults().initResult();
    if (params.getKind() == vornak_capnp::ErrorKind::OK) {
      result.setOk(params.getValue());
    } else {
      auto error = result.initErr();
      error.setKind(params.getKind());
      error.setMessage(params.getMessage());
    }
    return kj::READY_NOW;
  }

  kj::Promise<void> counter(CounterContext context) override {
    context.getResults().setCounter(kj::heap<CounterImpl>(context.getParams().getStart()));
    return kj::READY_NOW;
  }

  kj::Promise<void> counterResult(CounterResultContext context) override {
    context.getResults().initResult().setOk(kj::heap<CounterImpl>(context.getParams().getStart()));
    return kj::READY_NOW;
  }

  kj::Promise<void> fail(FailContext context) override {
    // The exception turns into a rejected promise: this call fails, but the connection stays up.
    return KJ_EXCEPTION(FAILED, context.getParams().getMessage());
  }

  kj::Promise<void> dropConnection(DropConnectionContext) override {
    // This resolves the promise that `serve` joined, which destroys the connection together with
    // this object. The call itself never completes, so the client sees a disconnect instead of an
    // answer.
    dropConnectionFulfiller->fulfill();
    return kj::NEVER_DONE;
  }

  kj::Promise<void> exit(ExitContext) override { _exit(0); }

  kj::Promise<void> getTheSchema(GetTheSchemaContext context) override {
    capnp::SchemaLoader loader;
    loader.loadCompiledTypeAndDependencies<TestService>();
    auto schema = context.getResults().initTheSchema();
    schema.setTypeId(capnp::typeId<TestService>());
    const auto loaded = loader.getAllLoaded();
    auto nodes = schema.initTheSchema(loaded.size());
    for (unsigned i = 0; i < loaded.size(); ++i) {
      // Struct list elements lie inline at a fixed size, so this copy would cut off whatever a
      // node holds beyond that size.
      nodes.setWithCaveats(i, loaded[i].getProto());
    }
    return kj::READY_NOW;
  }

  kj::Promise<void> getReflectionVersion(GetReflectionVersionContext context) override {
    context.getResults().setVersion(Reflection::CAPABILITY_VERSION);
    return kj::READY_NOW;
  }

 private:
  // Ready at once, or after the round trip to the hand-off thread.
  kj::Promise<void> answered() const {
    if (handOffTo == nullptr) {
      return kj::READY_NOW;
    }
    // The function is empty because only the trip matters; the promise resolves back on the
    // calling thread's loop, which then sends the reply.
    return handOffTo->executeAsync([] {});
  }

  bool reflection;
  const kj::Executor* handOffTo;
  kj::Own<kj::PromiseFulfiller<void>> dropConnectionFulfiller;
};

}  // namespace

TestServiceServer::TestServiceServer(TestServerOptions options)
    : options(options), connections(ignoreFailures) {}

kj::Promise<void> TestServiceServer::serve(kj::Own<kj::AsyncIoStream> stream) {
  // Torn down from the bottom up: the RPC system before the network before the stream.
  struct Connection {
    // The network must use the member `this->stream`, as the parameter of the same name has
    // already been moved from.
    Connection(kj::Own<kj::AsyncIoStream> stream, const TestServerOptions& options,
               kj::Own<kj::PromiseFulfiller<void>> drop)
        : stream(kj::mv(stream)),
          network(*this->stream, capnp::rpc::twoparty::Side::SERVER),
          rpc(capnp::makeRpcServer(network, kj::heap<TestServiceImpl>(options, kj::mv(drop)))) {}

    kj::Own<kj::AsyncIoStream> stream;
    capnp::TwoPartyVatNetwork network;
    capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpc;
  };
  auto drop = kj::newPromiseAndFulfiller<void>();
  // On the heap the members keep their addresses while ownership moves; the network refers to the
  // stream and the RPC system to the network.
  auto connection = kj::heap<Connection>(kj::mv(stream), options, kj::mv(drop.fulfiller));
  // Whichever comes first, the client's disconnect or `dropConnection`, ends the wait and cancels
  // the other.
  auto ended = connection->network.onDisconnect().exclusiveJoin(kj::mv(drop.promise));
  return ended.attach(kj::mv(connection));
}

kj::Promise<void> TestServiceServer::acceptLoop(kj::ConnectionReceiver& receiver) {
  for (;;) {
    auto stream = co_await receiver.accept();
    if (options.silent) {
      // A promise that never resolves owns the stream, so the socket stays open until the task set
      // is destroyed.
      connections.add(kj::Promise<void>(kj::NEVER_DONE).attach(kj::mv(stream)));
    } else {
      // Not awaited, so the next client is accepted while this one is being served.
      connections.add(serve(kj::mv(stream)));
    }
  }
}

}  // namespace vornak::testing
