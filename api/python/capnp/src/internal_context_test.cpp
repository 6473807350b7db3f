/*
 * Drives a `CapnpThreadInternalContext` through connecting, registering capabilities, sending
 * requests and serving. Each fixture owns a `WorkerLoop`, whose `context` is under test;
 * `loop.connect` and `loop.await` hand the outcome back as an `ExceptionOr`, which a case unwraps
 * or reads through `describeFailure`. Ids start at 1 for each fixture object, so the literal ids
 * in the cases depend on the order of the connects, listens and registrations before them. Log
 * output is captured and matched as `severity|text`.
 */
#include "api/python/capnp/src/internal_context.h"

#include "api/python/capnp/src/asyncio/python_object_factory.h"
#include "api/python/capnp/src/asyncio/test_python.h"
#include "api/python/capnp/src/python_capnp_errc.h"
#include "api/python/capnp/src/worker_test_support.h"
#include "io/protocol/session/testing/failure.h"
#include "logging/src/test_capture_sink.h"

#include <capnp/schema-parser.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kj/filesystem.h>

#include <chrono>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vornak::python {
namespace {

namespace py = pybind11;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::testServiceSchema;
using testing::WorkerLoop;
using vornak::testing::describeFailure;
using vornak::testing::Failure;
using vornak::testing::TestServerOptions;

// Compared for equality with what a connect reports, so a method added to or removed from
// `TestService` has to be changed here too.
const std::set<std::string> testServiceMethods = {
    "counter", "counterResult", "dropConnection", "echo", "exit", "fail", "ping", "result", "unimplemented"};

// Unwrapping a failure throws the stored exception, so a connect that was meant to work ends the
// case right there.
ClientInformation value(ExceptionOr<ClientInformation> result) {
  return std::move(result).unwrap();
}

// The kinds of error that `newRequest` raises, by code and text.
void expectRequestError(CapnpThreadInternalContext& context, ClientId id, PythonCapnpErrc code,
                        const std::string& text) {
  // `newRequest` has to throw by itself, before anything is sent. Without the explicit failure
  // after it, a request that was made would pass unnoticed.
  try {
    context.newRequest(id, "ping");
    ADD_FAILURE() << "a request was made for client " << id;
  } catch (const Exception& error) {
    EXPECT_EQ(error.code(), make_error_code(code));
    EXPECT_EQ(std::string(error.what()), text);
  }
}

class InternalContextTest : public ::testing::Test {
 protected:
  // Declared before `loop` and so destroyed after it: what is logged while the loop is torn down
  // still finds the sink alive.
  logging::testing::CaptureSink capture;
  WorkerLoop loop;
};

// ---------------------------------------------------------------------------------------------
// Connecting

TEST_F(InternalContextTest, ConnectWithASchemaNeedsOnlyAnAnswerOfTheReflectionCheck) {
  // The default options leave reflection off, so the check is answered as unimplemented. With a
  // schema at hand the connect takes that answer as enough.
  const auto port = loop.listen({});
  const auto client =
      value(loop.connect(PlainConnectionProvider("127.0.0.1", port, 2000ms), testServiceSchema()));
  EXPECT_EQ(client.id, ClientId(1));
  EXPECT_EQ(client.methodNames, testServiceMethods);
  EXPECT_THAT(capture.text(), ::testing::Not(HasSubstr("Requesting rpc schema")));
}

TEST_F(InternalContextTest, ConnectWithoutASchemaFetchesItThroughReflection) {
  const auto port = loop.listen({.reflection = true});
  const auto client = value(loop.connect(PlainConnectionProvider("127.0.0.1", port, 2000ms), std::nullopt));
  EXPECT_EQ(client.methodNames, testServiceMethods);
  EXPECT_THAT(capture.text(),
              HasSubstr("status|Requesting rpc schema from server through the reflection interface."));
  EXPECT_THAT(capture.text(), HasSubstr(fmt::format("status|Loading rpc schema with Id: {}",
                                                    capnp::typeId<vornak_test::TestService>())));
}

TEST_F(InternalContextTest, ConnectWithoutASchemaFailsWhenTheServerHasNoReflection) {
  const auto port = loop.listen({});
  // The same kind of server satisfies a connect that brings its schema. Here the unimplemented
  // answer leaves the client without one, so the connect fails.
  const auto result = loop.connect(PlainConnectionProvider("127.0.0.1", port, 2000ms), std::nullopt);
  EXPECT_EQ(describeFailure(result).kind, "kj::Exception");
  EXPECT_THAT(describeFailure(result).text, HasSubstr("not implemented"));
  try {
    result.ignoreResult().unwrap();
  } catch (const kj::Exception& error) {
    EXPECT_EQ(error.getType(), kj::Exception::Type::UNIMPLEMENTED);
  }
}

TEST_F(InternalContextTest, RefusedConnectionIsAnIoError) {
  const auto port = loop.closedPort();
  const auto result = loop.connect(PlainConnectionProvider("127.0.0.1", port, 2000ms), testServiceSchema());
  EXPECT_EQ(describeFailure(result).kind, "QNIOConnectionResetException");
  EXPECT_THAT(describeFailure(result).text,
              StartsWith(fmt::format("Could not connect to 127.0.0.1:{}. Details: ", port)));
}

TEST_F(InternalContextTest, ServerThatAcceptsButNeverAnswersRunsIntoTheConnectLimit) {
  const auto port = loop.listen({.silent = true});
  // Both forms of connect wait for the server, one for the reflection check and one for the
  // schema, and the limit has to cover either wait. The two passes take about 400 ms.
  for (const bool withSchema : {true, false}) {
    SCOPED_TRACE(withSchema ? "reflection check" : "schema fetch");
    const auto result = loop.connect(PlainConnectionProvider("127.0.0.1", port, 200ms),
                                     withSchema ? std::optional(testServiceSchema()) : std::nullopt);
    EXPECT_EQ(
        describeFailure(result),
        (Failure{"QNTimeoutException",
                 fmt::format("Execution of connection to 127.0.0.1:{} took longer than 200ms.", port)}));
  }
}

TEST_F(InternalContextTest, PipeEndConnectsWithoutALimit) {
  // A provider over an already open stream has no deadline. This is checked before the move, after
  // which `provider` must not be relied on.
  ConnectionProvider provider(PipeConnectionProvider(loop.servedPipe()));
  EXPECT_FALSE(provider.deadline().has_value());
  const auto client = value(loop.connect(std::move(provider), testServiceSchema()));
  EXPECT_EQ(client.methodNames, testServiceMethods);
}

// ---------------------------------------------------------------------------------------------
// Ids and records

TEST_F(InternalContextTest, IdsCountFromOneAcrossClientsAndFailedConnectsUseNone) {
  const auto port = loop.listen({});
  const auto closed = loop.closedPort();
  EXPECT_EQ(value(loop.connect(PlainConnectionProvider("127.0.0.1", port, 2000ms), testServiceSchema())).id,
            ClientId(1));
  // Index 1 of the variant is the failure, index 0 the value. The successful connects around this
  // one get 1, 2 and 3, so the failed one took no id.
  EXPECT_EQ(loop.connect(PlainConnectionProvider("127.0.0.1", closed, 2000ms), testServiceSchema())
                .variant()
                .index(),
            1u);
  EXPECT_EQ(value(loop.connect(PlainConnectionProvider("127.0.0.1", port, 2000ms), testServiceSchema())).id,
            ClientId(2));
  EXPECT_EQ(value(loop.connect(PlainConnectionProvider("127.0.0.1", port, 2000ms), testServiceSchema())).id,
            ClientId(3));
}

TEST_F(InternalContextTest, DisconnectedClientIsRememberedUntilUnregistered) {
  const auto port = loop.listen({});
  const auto id =
      value(loop.connect(PlainConnectionProvider("127.0.0.1", port, 2000ms), testServiceSchema())).id;
  // Deleting an unknown id leaves no record behind: the request below is refused as not found, not
  // as already disconnected.
  loop.context.explicitlyDeleteClient(ClientId(99), "not a client");
  expectRequestError(loop.context, ClientId(99), PythonCapnpErrc::Internal, "Capability 99 not found");

  loop.context.explicitlyDeleteClient(id, "peer went away");
  expectRequestError(loop.context, id, PythonCapnpErrc::DisconnectError,
                     "Client 1 already disconnected (peer went away). Cannot send any request anymore.");
  // Unregistering removes the record that held the reason. As the record was still there nothing
  // is logged, and afterwards the id is as unknown as 99 was.
  loop.context.unregister(id);
  EXPECT_THAT(capture.text(), ::testing::Not(HasSubstr("requested to be killed")));
  expectRequestError(loop.context, id, PythonCapnpErrc::Internal, "Capability 1 not found");
}

TEST_F(InternalContextTest, UnregisteringWhatIsGoneIsOnlyLogged) {
  const auto port = loop.listen({});
  const auto id =
      value(loop.connect(PlainConnectionProvider("127.0.0.1", port, 2000ms), testServiceSchema())).id;
  loop.context.unregister(id);
  EXPECT_THAT(capture.text(), ::testing::Not(HasSubstr("requested to be killed")));
  // The repeated call for the client and the call for a server that was never made both return
  // normally. They differ in severity: debug for the client, error for the server.
  loop.context.unregister(id);
  loop.context.unregister(ServerId(7));
  EXPECT_THAT(capture.text(), HasSubstr("debug|Client 1requested to be killed but is already dead"));
  EXPECT_THAT(capture.text(), HasSubstr("error|Server 7requested to be killed but is already dead"));
}

// ---------------------------------------------------------------------------------------------
// Capabilities found in messages

class RegisteredCapabilityTest : public InternalContextTest {
 protected:
  // The schema is parsed once for the suite and shared through the static members. `Both` inherits
  // `Base` along two ways, through `Left` and through `Right`, while `number` serves as a field
  // without a capability.
  static void SetUpTestSuite() {
    directory = kj::newInMemoryDirectory(kj::nullClock());
    directory->openFile(kj::Path("diamond.capnp"), kj::WriteMode::CREATE)->writeAll(R"(@0xe9d6b7a1c2f3e4d5;
interface Base { a @0 (); }
interface Left extends(Base) { b @0 (); }
interface Right extends(Base) { c @0 (); }
interface Both extends(Left, Right) { d @0 (); }
struct Holder { both @0 :Both; number @1 :UInt32; many @2 :List(Both); }
)");
    parser = std::make_shared<capnp::SchemaParser>();
    file = parser->parseFromDirectory(*directory, kj::Path("diamond.capnp"), nullptr);
  }
  static void TearDownTestSuite() {
    // `file` refers to data owned by the parser, so it is cleared before the suite lets go of the
    // parser.
    file = {};
    parser.reset();
    directory = nullptr;
  }

  // A message whose `both` field holds a capability (broken: no call is made on it).
  static std::shared_ptr<EasyMessage<capnp::DynamicStruct>> holder() {
    // The parser is passed along as the message's owner, which keeps the schema alive for as long
    // as the message needs it.
    auto message =
        std::make_shared<EasyMessage<capnp::DynamicStruct>>(file.getNested("Holder").asStruct(), parser);
    const auto both = [] {
      return capnp::Capability::Client(capnp::newBrokenCap("unused"))
          .castAs<capnp::DynamicCapability>(file.getNested("Both").asInterface());
    };
    message->getBuilder().set("both", both());
    // Two elements are allocated but just index 1 is set, so index 0 stays a null capability.
    message->getBuilder().init("many", 2).as<capnp::DynamicList>().set(1, both());
    return message;
  }

  // The slot holds a reader into the message, not a copy, so the message must outlive it. An
  // unknown field name throws in `getFieldByName`.
  static ValueSlot slotOf(const EasyMessage<capnp::DynamicStruct>& message, kj::StringPtr field) {
    const auto root = message.getReader();
    return ValueSlot(root, root.getSchema().getFieldByName(field));
  }

  static inline kj::Own<const kj::Directory> directory;
  static inline std::shared_ptr<capnp::SchemaParser> parser;
  static inline capnp::ParsedSchema file;
};

TEST_F(RegisteredCapabilityTest, InheritedMethodsAreNamedOnceAndTheMessageStaysWithTheClient) {
  auto message = holder();
  std::weak_ptr<EasyMessage<capnp::DynamicStruct>> watch = message;
  const auto result = loop.context.registerCapabilityClient(slotOf(*message, "both"), message);
  // The case gives up its own reference, so from here on `watch` shows whether the registered
  // client holds the message.
  message.reset();
  ASSERT_EQ(result.variant().index(), 0u);
  const auto& information = std::get<0>(result.variant());
  EXPECT_EQ(information.id, ClientId(1));
  // Four names for five ways: `a` is inherited through both `Left` and `Right` but listed once.
  EXPECT_EQ(information.methodNames, (std::set<std::string>{"a", "b", "c", "d"}));
  EXPECT_FALSE(watch.expired()) << "the client keeps its message";

  loop.context.unregister(information.id);
  EXPECT_TRUE(watch.expired());
}

TEST_F(RegisteredCapabilityTest, ValueWithoutACapabilityIsAnErrorAndUsesNoId) {
  auto message = holder();
  // `number` is a UInt32, so taking a capability from it fails. The failure comes back as a value
  // with the code `BadRequest`, not as a throw.
  const auto result = loop.context.registerCapabilityClient(slotOf(*message, "number"), message);
  ASSERT_EQ(result.variant().index(), 1u);
  EXPECT_EQ(std::get<1>(result.variant()).code, make_error_code(PythonCapnpErrc::BadRequest))
      << "a KJ failure";
  EXPECT_FALSE(std::get<1>(result.variant()).message.empty());

  // The message can still be used, and the id is 1 because the failed registration did not advance
  // the counter.
  const auto next = loop.context.registerCapabilityClient(slotOf(*message, "both"), message);
  ASSERT_EQ(next.variant().index(), 0u);
  EXPECT_EQ(std::get<0>(next.variant()).id, ClientId(1));
}

TEST_F(RegisteredCapabilityTest, ACapabilityInAListIsTakenFromItsElement) {
  auto message = holder();
  const auto many = message->getReader().get("many").as<capnp::DynamicList>();
  // Element 0 was left null by `holder`. `holdsCapability` goes by the element type of the list,
  // so what is stored does not matter.
  EXPECT_TRUE(ValueSlot(many, 0).holdsCapability()) << "by its type, even when null";
  EXPECT_FALSE(slotOf(*message, "number").holdsCapability());
  const auto result = loop.context.registerCapabilityClient(ValueSlot(many, 1), message);
  ASSERT_EQ(result.variant().index(), 0u);
  EXPECT_EQ(std::get<0>(result.variant()).methodNames, (std::set<std::string>{"a", "b", "c", "d"}));
}

TEST_F(RegisteredCapabilityTest, ClientFromAMessageKeepsTheSchemaAliveThroughTheMessagesOwner) {
  auto message = holder();
  // The interface schema of the capability belongs to the parser, so the client has to share its
  // ownership. Comparing the pointers below shows that it is the very same owner.
  ClientContext client(message->getReader().get("both").as<capnp::DynamicCapability>(), message);
  EXPECT_EQ(client.schemaKeepAlive(), message->keepAlive());
  EXPECT_EQ(client.schemaKeepAlive(), parser);
}

// ---------------------------------------------------------------------------------------------
// Sending

TEST_F(InternalContextTest, RequestIsNotSentWithoutItsArgumentsWhenPythonIsGone) {
  if (Py_IsInitialized() != 0) {
    GTEST_SKIP() << "needs a process without a running interpreter (ctest runs each case alone)";
  }
  const auto port = loop.listen({});
  const auto id =
      value(loop.connect(PlainConnectionProvider("127.0.0.1", port, 2000ms), testServiceSchema())).id;
  // An expired factory and the end of an empty list make a handle with no Python object behind it,
  // so no interpreter is needed.
  std::list<py::object> nothing;
  PyHandle arguments(std::weak_ptr<PythonObjectsGarbageCollector>(), nothing.end());
  using Response = std::shared_ptr<EasyMessage<capnp::DynamicStruct>>;
  const auto result = loop.await<Response>([this, id, &arguments](utils::Fulfiller<Response> fulfiller) {
    loop.context.send(id, "echo", std::move(arguments), {}, std::move(fulfiller));
  });
  const Failure failure = describeFailure(result);
  EXPECT_EQ(failure.kind, "Exception");
  // The handle's factory is gone as well, yet the interpreter is what gets reported. With a
  // running interpreter a lost factory gives the text expected in
  // `HandleWhoseFactoryIsGoneFailsTheCall`.
  EXPECT_THAT(failure.text, StartsWith("The Python interpreter is shutting down"));
}

// The keyword conversion needs an interpreter from here on.

class SendTest : public testing::PythonTest {
 protected:
  using Response = std::shared_ptr<EasyMessage<capnp::DynamicStruct>>;

  // The base class is set up first. The server is started by `loop.listen` and takes no id from
  // the context, so `client` is 1, as the texts expected below assume.
  void SetUp() override {
    PythonTest::SetUp();
    port = loop.listen({});
    client = value(loop.connect(PlainConnectionProvider("127.0.0.1", port, 2000ms), testServiceSchema())).id;
  }

  // The keywords travel as a handle made by the factory. The lambda may capture by reference
  // because `await` returns with the outcome, but since it moves the handle away it can run just
  // once.
  ExceptionOr<Response> send(ClientId id, const std::string& method, py::dict kwargs = {}) {
    PyHandle handle = factory->create([&kwargs] { return kwargs; });
    return loop.await<Response>([this, id, &method, &handle](utils::Fulfiller<Response> fulfiller) {
      loop.context.send(id, method, std::move(handle), {}, std::move(fulfiller));
    });
  }

  logging::testing::CaptureSink capture;
  std::shared_ptr<PythonObjectsFactory> factory = PythonObjectsFactory::make();
  WorkerLoop loop;
  std::uint16_t port = 0;
  ClientId client;
};

TEST_F(SendTest, KeywordsBecomeTheParametersAndTheResponseOutlivesTheClient) {
  py::list samples;
  samples.append(1.5);
  samples.append(-2.0);
  auto response =
      std::move(send(client, "echo", py::dict(py::arg("text") = "hi", py::arg("samples") = samples)))
          .unwrap();
  // The client goes before the response is read, so the text and the list below must come from
  // memory that the response keeps alive itself.
  loop.context.unregister(client);

  const auto root = response->getReader();
  EXPECT_EQ(root.get("text").as<capnp::Text>(), "hi");
  const auto echoed = root.get("samples").as<capnp::List<double>>();
  ASSERT_EQ(echoed.size(), 2u);
  EXPECT_EQ(echoed[0], 1.5);
  EXPECT_EQ(echoed[1], -2.0);
}

TEST_F(SendTest, DisconnectedClientIsForgottenWithTheReasonOfTheFirstFailure) {
  // The connection is lost during this call, so the call itself fails, and its text becomes the
  // reason recorded for the client.
  const auto dropped = send(client, "dropConnection");
  const std::string reason = describeFailure(dropped).text;
  EXPECT_EQ(describeFailure(dropped).kind, "kj::Exception");
  ASSERT_FALSE(reason.empty());

  // This request is refused from the record, with the text of the first failure in parentheses,
  // until `unregister` removes the record.
  const auto next = send(client, "ping");
  EXPECT_EQ(
      describeFailure(next),
      (Failure{"Exception",
               fmt::format("Client 1 already disconnected ({}). Cannot send any request anymore.", reason)}));
  loop.context.unregister(client);
  EXPECT_EQ(describeFailure(send(client, "ping")), (Failure{"Exception", "Capability 1 not found"}));
}

TEST_F(SendTest, FailedCallsLeaveTheClientUsable) {
  struct Case {
    std::string method;
    py::dict kwargs;
    kj::Exception::Type type;
  };
  const std::vector<Case> cases = {
      {"unimplemented", {}, kj::Exception::Type::UNIMPLEMENTED},
      {"fail", py::dict(py::arg("message") = "on purpose"), kj::Exception::Type::FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const auto result = send(client, c.method, c.kwargs);
    try {
      result.ignoreResult().unwrap();
      ADD_FAILURE() << "the call succeeded";
    } catch (const kj::Exception& error) {
      EXPECT_EQ(error.getType(), c.type);
    }
    // Unlike a dropped connection, a failed call must not mark the client as disconnected, so a
    // ping on it succeeds after each case.
    EXPECT_EQ(send(client, "ping").variant().index(), 0u);
  }
}

TEST_F(SendTest, KeywordsThatCannotBeConvertedFailOnlyThatCall) {
  const auto result = send(client, "echo", py::dict(py::arg("nosuchfield") = 1));
  EXPECT_EQ(describeFailure(result).kind, "Exception");
  EXPECT_THAT(describeFailure(result).text, StartsWith("Unable to convert python input. ("));
  EXPECT_EQ(send(client, "ping").variant().index(), 0u);
}

TEST_F(SendTest, HandleWhoseFactoryIsGoneFailsTheCall) {
  PyHandle handle = factory->create([] { return py::dict(); });
  // A handle does not keep its factory alive. The factory has to go between making the handle and
  // sending it, so the `send` helper, which does both, cannot be used.
  factory.reset();
  const auto result = loop.await<Response>([this, &handle](utils::Fulfiller<Response> fulfiller) {
    loop.context.send(client, "ping", std::move(handle), {}, std::move(fulfiller));
  });
  EXPECT_EQ(describeFailure(result),
            (Failure{"Exception", "Underlying python object is no longer accessible"}));
}

TEST_F(SendTest, UnknownMethodOrClientIsRefused) {
  EXPECT_EQ(describeFailure(send(ClientId(42), "ping")), (Failure{"Exception", "Capability 42 not found"}));
  EXPECT_EQ(describeFailure(send(client, "noSuchMethod")).kind, "kj::Exception");
}

// ---------------------------------------------------------------------------------------------
// Serving. The servers below never reach Python: the reflection check of a connect is answered as
// unimplemented by Cap'n Proto itself, since `TestService` does not extend the reflection interface.

class ServeTest : public testing::PythonTest {
 protected:
  // `None` can stand in for the function because it is not called. The last argument is a copy of
  // the current `contextvars` context. Both handles come from `factory`, which must still be
  // there.
  PythonCallback callback() {
    return PythonCallback(std::make_shared<PyHandle>(factory->create([] { return py::none(); })),
                          AsyncioEventLoop(factory), {},
                          std::make_shared<PyHandle>(factory->create(
                              [] { return py::module_::import("contextvars").attr("copy_context")(); })));
  }

  ExceptionOr<ServerInformation> listen(const std::string& host, std::uint16_t port) {
    return loop.await<ServerInformation>([this, &host, port](utils::Fulfiller<ServerInformation> fulfiller) {
      loop.context.listen(host, port, callback(), testServiceSchema(), std::move(fulfiller));
    });
  }

  ExceptionOr<ClientInformation> connect(std::uint16_t port) {
    return loop.connect(PlainConnectionProvider("127.0.0.1", port, 2000ms), testServiceSchema());
  }

  logging::testing::CaptureSink capture;
  std::shared_ptr<PythonObjectsFactory> factory = PythonObjectsFactory::make();
  WorkerLoop loop;
};

TEST_F(ServeTest, ListenReportsTheBoundPortAndAFailedListenUsesUpAnId) {
  // The bracket is not closed, so this listen fails. Unlike a failed connect it consumes an id,
  // namely 1, which is why the server gets 2 and the client 3: servers and clients draw on one
  // counter.
  EXPECT_EQ(listen("[::1", 0).variant().index(), 1u);
  const auto server = std::move(listen("127.0.0.1", 0)).unwrap();
  EXPECT_EQ(server.id, ServerId(2));
  EXPECT_NE(server.port, 0);
  EXPECT_EQ(value(connect(server.port)).id, ClientId(3));
}

TEST_F(ServeTest, ListenFailuresAreLoggedAndReportedByKind) {
  const auto taken = std::move(listen("127.0.0.1", 0)).unwrap().port;
  const auto inUse = listen("127.0.0.1", taken);
  const auto address = fmt::format("127.0.0.1:{}", taken);
  EXPECT_EQ(describeFailure(inUse),
            (Failure{"Exception", fmt::format("Could not bind to {}. Either the address doesn't match any "
                                              "available interface or the port is already in use.",
                                              address)}));
  EXPECT_THAT(capture.text(), HasSubstr(fmt::format("error|Failed to bind to {}: ", address)));

  // This fails on parsing, before any bind, and is told apart by its own text and by the code
  // `ValueError`.
  const auto unparsed = listen("[::1", 0);
  EXPECT_EQ(describeFailure(unparsed), (Failure{"Exception", "Could not resolve hostname '[::1'"}));
  EXPECT_THAT(capture.text(), HasSubstr("error|Failed to parse listen address '[::1': "));
  try {
    unparsed.ignoreResult().unwrap();
  } catch (const Exception& error) {
    EXPECT_EQ(error.code(), make_error_code(PythonCapnpErrc::ValueError));
  }
  EXPECT_EQ(value(connect(taken)).methodNames, testServiceMethods) << "the first server goes on serving";
}

TEST_F(ServeTest, SingleStreamServerHasPortZeroAndServesItsStream) {
  auto pipe = PipeConnectionProvider::create();
  // The outcome is returned directly, without a fulfiller. The server takes one end of the pipe
  // and binds no port, hence the 0 below.
  auto served = loop.context.serveSingleStream(kj::mv(pipe.ends[0]), callback(), testServiceSchema());
  ASSERT_EQ(served.variant().index(), 0u);
  EXPECT_EQ(std::get<0>(served.variant()).port, 0);
  const auto client = value(loop.connect(PipeConnectionProvider(kj::mv(pipe.ends[1])), testServiceSchema()));
  EXPECT_EQ(client.methodNames, testServiceMethods);
}

TEST_F(ServeTest, UnregisteredServerClosesItsPortAndItsConnections) {
  const auto server = std::move(listen("127.0.0.1", 0)).unwrap();
  const auto client = value(connect(server.port)).id;
  loop.context.unregister(server.id);
  EXPECT_EQ(describeFailure(connect(server.port)).kind, "QNIOConnectionResetException");
  // `newRequest` still works, because the client's own record was not removed. The closed
  // connection shows once the request is sent and `wait` runs the loop.
  auto request = loop.context.newRequest(client, "ping");
  EXPECT_THROW(request.send().wait(loop.waitScope), kj::Exception);
  loop.context.unregister(server.id);
  EXPECT_THAT(
      capture.text(),
      HasSubstr(fmt::format("error|Server {}requested to be killed but is already dead", server.id.value())));
}

}  // namespace
}  // namespace vornak::python
