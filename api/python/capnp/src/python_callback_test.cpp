/*
 * Checks served calls from both ends, with the KJ loop and the asyncio loop taking turns on the
 * test's own thread. The base fixture registers the Python classes, parses a schema from memory
 * and builds callbacks out of Python source. On top of it, one group answers a bare promise
 * through a `Fulfiller`, one sends requests to a server made around a callback, and one writes
 * callbacks into messages. Outcomes are mostly compared as short strings that hold either the
 * answer's text or the failure's type and description.
 */
#include "api/python/capnp/src/python_callback.h"

#include "api/python/capnp/src/asyncio/test_python.h"
#include "api/python/capnp/src/dynamic_server.h"
#include "api/python/capnp/src/dynamic_value_binding.h"
#include "api/python/capnp/src/dynamic_value_wrapper.h"
#include "api/python/capnp/src/python_callback_binding.h"
#include "api/python/capnp/src/schema_loader_binding.h"
#include "api/python/capnp/src/value_limits.h"
#include "core/exception.h"
#include "vornak/utils/kj/async.h"
#include "vornak/utils/kj/kj_fulfiller.h"

#include <capnp/message.h>
#include <capnp/schema-parser.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kj/filesystem.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vornak::python {
namespace {

namespace py = pybind11;
using ::testing::HasSubstr;

// The differences between the declarations carry the tests: `notify` has no room for a capability
// in its parameters while `watch` has, `samples` is a field whose conversion can be made to fail,
// and `Holder` takes a capability both directly and as a list element.
constexpr const char* schemaText = R"(@0xd426f0d30de6098f;
interface Listener {
  notify @0 (text :Text) -> (text :Text, samples :List(Float64));
  watch @1 (listener :Listener) -> (text :Text);
}
struct Holder { listener @0 :Listener; listeners @1 :List(Listener); text @2 :Text; }
)";

// Stands in for a context: only its identity matters here.
class NoRegistry final : public CapabilityClientRegistry {
 public:
  py::object registerCapabilityClient(ValueSlot, SharedMessage) override {
    return py::none();
  }
  void destroyRootOnWorkerThread(SharedMessage) noexcept override {}
  // Takes no reference to the task, so a test's coroutine should wait only for something the loop
  // itself keeps. `asyncio.sleep(0)` is such a wait, as the next step sits in the loop's ready
  // queue.
  bool holdServedTask(const py::handle& /*task*/) override { return false; }
  void releaseServedTask(const py::handle& /*task*/) noexcept override {}
};

// Counts the messages handed back to the worker.
class CountingRegistry final : public CapabilityClientRegistry {
 public:
  py::object registerCapabilityClient(ValueSlot, SharedMessage) override {
    return py::none();
  }
  void destroyRootOnWorkerThread(SharedMessage) noexcept override { ++handedBack; }
  bool holdServedTask(const py::handle& /*task*/) override { return false; }
  void releaseServedTask(const py::handle& /*task*/) noexcept override {}

  // A plain `int` is enough, because both loops run on the thread that also reads the count.
  int handedBack = 0;
};

class CallbackTest : public testing::PythonTest {
 protected:
  // KJ objects may throw from their destructors; in a test that is a failure anyway.
  ~CallbackTest() noexcept override = default;

  // GoogleTest runs this once for each fixture class derived from this one, hence the checks
  // before registering anything.
  static void SetUpTestSuite() {
    PythonTest::SetUpTestSuite();
    // The classes are registered once per process, whichever suite comes first.
    if (py::detail::get_type_info(typeid(PythonCallback)) == nullptr) {
      // Static because Python keeps a pointer to the definition for as long as the module lives.
      static PyModuleDef def{};
      static py::module_ module = py::module_::create_extension_module("_comms_serving", nullptr, &def);
      // Asked separately: another suite in the same process may have registered the value classes
      // but not the callback ones, and registering a type twice throws.
      if (py::detail::get_type_info(typeid(DynamicStructWrapper)) == nullptr) {
        addPythonBindingsForSchemaLoader(module);
        addPythonBindingsForDynamicValue(module);
      }
      addPythonBindingsForCallback(module);
    }
  }

  void SetUp() override {
    PythonTest::SetUp();
    // Parsing at run time from an in-memory directory needs neither a file on disk nor generated
    // code, and the dynamic API is all that the tests use.
    directory = kj::newInMemoryDirectory(kj::nullClock());
    directory->openFile(kj::Path("serving.capnp"), kj::WriteMode::CREATE)->writeAll(schemaText);
    file = parser->parseFromDirectory(*directory, kj::Path("serving.capnp"), nullptr);
  }

  capnp::InterfaceSchema listener() const { return file.getNested("Listener").asInterface(); }
  capnp::StructSchema resultSchema() const { return listener().getMethodByName("notify").getResultType(); }

  // A `Callback` of `registry` around the Python function `serve` that `source` defines in `scope`.
  PythonCallback callback(const std::string& source,
                          const std::shared_ptr<CapabilityClientRegistry>& registry,
                          py::dict scope = py::dict()) {
    // `scope` becomes the globals of `serve`, which is how the source finds `asyncio`. A
    // `py::dict` is a reference, so a test that passes its own can read afterwards what the
    // callback stored there, such as `kept`.
    py::exec("import asyncio\n" + source, scope);
    py::object function = scope["serve"];
    // Both handles are new and shared with nothing until the callback is copied; the collector
    // test counts on that when it expects two unshared objects.
    return PythonCallback(std::make_shared<PyHandle>(factory->create([&function] { return function; })),
                          AsyncioEventLoop(factory), registry, std::make_shared<PyHandle>(factory->create([] {
                            // A fresh copy, because the constructor asks for a Context that no one
                            // enters.
                            return py::module_::import("contextvars").attr("copy_context")();
                          })));
  }

  // Polls `promise` on the KJ loop, letting the asyncio loop run between polls, until it is ready.
  template <typename T>
  T settle(kj::Promise<T>& promise) {
    // `poll` runs the KJ loop without blocking and `runOnce` gives asyncio its turn, since an
    // answer needs both to advance. After 200 turns only the KJ loop goes on, in `wait`, so an
    // answer that still depends on asyncio would not arrive. `wait` also rethrows the failure of a
    // rejected call.
    for (int turn = 0; turn < 200 && !promise.poll(kj.waitScope()); ++turn) {
      runOnce();
    }
    return promise.wait(kj.waitScope());
  }

  // Members are destroyed in reverse order, so the KJ loop goes last, after whatever may still
  // need it, and `file` goes before `parser`, which owns the schemas that `file` refers to.
  kj_asio::ThreadLocalExecutor<kj_asio::AsyncBehavior::primary> kj;
  std::shared_ptr<PythonObjectsFactory> factory = PythonObjectsFactory::make();
  std::shared_ptr<CapabilityClientRegistry> context = std::make_shared<NoRegistry>();
  std::shared_ptr<capnp::SchemaParser> parser = std::make_shared<capnp::SchemaParser>();
  kj::Own<const kj::Directory> directory;
  capnp::ParsedSchema file;
};

// ---------------------------------------------------------------------------------------------
// Fulfiller

class FulfillerTest : public CallbackTest {
 protected:
  ~FulfillerTest() noexcept override = default;

  void SetUp() override {
    CallbackTest::SetUp();
    open();
  }

  // A new call and its `Fulfiller`.
  void open() {
    // Replaces the promise, the state and the `Fulfiller` together, so an earlier call has no
    // influence on the next. The test keeps the state as well, standing in for the worker that
    // would end the call.
    auto [kjPromise, kjFulfiller] = kj_asio::makePromiseAndFulfiller<CallResults>();
    promise.emplace(kj::mv(kjPromise));
    state = std::make_shared<ServedCallState>();
    fulfiller = py::cast(std::make_shared<FulfillerWrapper>(std::move(kjFulfiller), state, resultSchema(),
                                                            MessageOwner{context, parser}));
  }

  void TearDown() override {
    // The Python object is released before the base fixture tears down, and the promise while the
    // KJ loop still exists.
    fulfiller = py::object();
    promise.reset();
    CallbackTest::TearDown();
  }

  // What the call was answered with: its text, or the KJ failure's type and description.
  std::string answer() {
    // Polling does not use the promise up, so a test may see "pending", answer the call and ask
    // again. Once an answer has been read the promise is spent, and another needs `open`.
    if (!promise->poll(kj.waitScope())) {
      return "pending";
    }
    try {
      auto results = promise->wait(kj.waitScope());
      return "text " + std::string(results.getReader().get("text").as<capnp::Text>().cStr()) + ", " +
             std::to_string(results.getReader().get("samples").as<capnp::DynamicList>().size()) + " samples";
    } catch (const kj::Exception& error) {
      // KJ prints the type in lower case, so a rejection as OVERLOADED with 'busy' reads
      // "overloaded: busy".
      return kj::str(error.getType(), ": ", error.getDescription()).cStr();
    }
  }

  void run(const std::string& code) {
    py::dict scope;
    scope["fulfiller"] = fulfiller;
    // Taking the class from the instance saves importing the module by name.
    scope["Fulfiller"] = py::type::of(fulfiller);
    py::exec(code, scope);
  }

  std::shared_ptr<ServedCallState> state = std::make_shared<ServedCallState>();
  std::optional<kj::Promise<CallResults>> promise;
  py::object fulfiller;
};

TEST_F(FulfillerTest, AnswersOnceWhateverComesAfter) {
  struct Case {
    const char* code;
    const char* answer;
  };
  // Each expected text comes from the first answer in its row. "0 samples" is the unset list read
  // back as empty, and the last row's reason 7 lies beyond the four known values, so it arrives as
  // FAILED.
  const std::vector<Case> cases = {
      {"fulfiller.fulfill(text='kw')", "text kw, 0 samples"},
      {"fulfiller.fulfill({'text': 'dict'}, text='kw')", "text dict, 0 samples"},
      {"fulfiller.fulfill(text='first'); fulfiller.fulfill(text='second')", "text first, 0 samples"},
      {"fulfiller.fulfill(text='first'); fulfiller.reject(Fulfiller.FAILED, 'late')",
       "text first, 0 samples"},
      {"fulfiller.reject(Fulfiller.OVERLOADED, 'busy'); fulfiller.fulfill(text='late')", "overloaded: busy"},
      {"fulfiller.reject(Fulfiller.RejectReason(7), 'odd')", "failed: odd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    open();
    run(c.code);
    EXPECT_EQ(answer(), c.answer);
  }
}

TEST_F(FulfillerTest, FailedFulfillLeavesNothingBehindAndTheCallOpen) {
  // The keywords are converted in the order given: `text` is written first, then the string 'no'
  // is read as a list, whose element 0, 'n', is not a number. The failure thus comes when the
  // message is already half filled.
  EXPECT_THAT(testing::pythonErrorText([this] { run("fulfiller.fulfill(text='partial', samples='no')"); }),
              HasSubstr("list element 0"));
  // The failed attempt gave its claim back, from answering to unanswered, which is what lets the
  // next `fulfill` through.
  EXPECT_EQ(answer(), "pending");
  run("fulfiller.fulfill(samples=[1.0, 2.0])");
  EXPECT_EQ(answer(), "text , 2 samples") << "the text of the failed attempt must not be sent";
}

// `keys` runs in the middle of the outer conversion, when the stage is already answering. Both
// nested answers fail to claim the call and return without an error, and the outer one then
// settles it.
TEST_F(FulfillerTest, AnswerGivenWhileAFulfillConvertsIsIgnored) {
  run(R"(
class Sneaky(dict):
    def keys(self):
        fulfiller.reject(Fulfiller.FAILED, 'nested')
        fulfiller.fulfill(text='nested')
        return super().keys()
fulfiller.fulfill(Sneaky(text='outer'))
)");
  EXPECT_EQ(answer(), "text outer, 0 samples");
}

TEST_F(FulfillerTest, DoesNothingOnceTheCallHasGone) {
  // Does what the worker does when a call completes or is torn down. The claim must then fail
  // before the conversion starts, or `keys` would raise out of `run`.
  state->end();
  run(R"(
class Watched(dict):
    def keys(self):
        raise AssertionError('converted after the call had gone')
fulfiller.fulfill(Watched(text='late'))
fulfiller.reject(Fulfiller.FAILED, 'late')
)");
  // Still pending, because nothing was sent and the fixture keeps the `Fulfiller` alive, so its KJ
  // fulfiller was not dropped either.
  EXPECT_EQ(answer(), "pending");
}

TEST_F(FulfillerTest, DroppedUnansweredFailsTheCall) {
  // The fixture holds the only reference, so this destroys the wrapper and with it the last handle
  // of the KJ fulfiller.
  fulfiller = py::object();
  EXPECT_EQ(answer(), "failed: cross-thread PromiseFulfiller was destroyed without fulfilling the promise.");
}

TEST_F(FulfillerTest, RejectReasonsAreAttributesOfTheClass) {
  run(R"(
assert Fulfiller.FAILED is Fulfiller.RejectReason.FAILED
assert [int(Fulfiller.RejectReason.__members__[n]) for n in
        ('FAILED', 'OVERLOADED', 'DISCONNECTED', 'UNIMPLEMENTED')] == [0, 1, 2, 3]
)");
  EXPECT_THAT(testing::pythonErrorText([this] { run("type(fulfiller)()"); }), HasSubstr("No constructor"));
}

// ---------------------------------------------------------------------------------------------
// Serving a call

class ServedCallTest : public CallbackTest {
 protected:
  // Calls `notify` on a server of `Listener` made around `source`'s `serve`.
  std::string call(const std::string& source, py::dict scope = py::dict()) {
    return callOn(kj::heap<DynamicServer>(listener(), parser, callback(source, context, scope)));
  }

  // Calls `notify` on `server`; the text of the answer, or the type and text of the failure.
  std::string callOn(capnp::Capability::Client server) {
    // The request goes straight to the server object in this process, with no connection between
    // them.
    auto request = server.castAs<capnp::DynamicCapability>(listener()).newRequest("notify");
    request.set("text", "hi");
    // The text is copied into a string here because the response, and the message it points into,
    // is gone once this continuation returns.
    auto promise = request.send().then([](capnp::Response<capnp::DynamicStruct>&& response) {
      return std::string(response.get("text").as<capnp::Text>().cStr());
    });
    try {
      return "text " + settle(promise);
    } catch (const kj::Exception& error) {
      return kj::str(error.getType(), ": ", error.getDescription()).cStr();
    }
  }
};

TEST_F(ServedCallTest, EachWayACallbackEndsReachesTheCaller) {
  struct Case {
    const char* name;
    const char* source;
    const char* answer;
  };
  // With `f` kept in a global list, the KJ fulfiller outlives the coroutine and its destruction
  // cannot fail the call, so the check at the coroutine's end has to; hence the different text.
  // The plain function returns no coroutine, which would be UNIMPLEMENTED had it not answered
  // first.
  const std::vector<Case> cases = {
      {"fulfils", "async def serve(i, m, params, f):\n    f.fulfill(text=params.text + '!')\n", "text hi!"},
      {"rejects", "async def serve(i, m, params, f):\n    f.reject(f.UNIMPLEMENTED, 'not here')\n",
       "unimplemented: not here"},
      {"raises", "async def serve(i, m, params, f):\n    raise ValueError('boom')\n",
       "failed: ValueError: boom"},
      // The coroutine's frame held the last reference to the `Fulfiller`.
      {"returns unanswered", "async def serve(i, m, params, f):\n    pass\n",
       "failed: cross-thread PromiseFulfiller was destroyed without fulfilling the promise."},
      {"returns unanswered, keeping the fulfiller",
       "kept = []\nasync def serve(i, m, params, f):\n    kept.append(f)\n",
       "failed: The server callback ended without answering the call."},
      {"answers after a wait",
       "async def serve(i, m, params, f):\n    await asyncio.sleep(0)\n    f.fulfill(text='late')\n",
       "text late"},
      {"answers in a plain function", "def serve(i, m, params, f):\n    f.fulfill(text='plain')\n",
       "text plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.source), c.answer);
  }
}

// The first function returns `None` where a coroutine is needed; the second takes two arguments
// and is called with four, so the call itself raises before any coroutine exists.
TEST_F(ServedCallTest, FunctionThatCannotBeInvokedIsUnimplemented) {
  EXPECT_THAT(call("def serve(i, m, params, f):\n    return None\n"),
              ::testing::AllOf(HasSubstr("unimplemented: "), HasSubstr("coroutine")));
  EXPECT_THAT(call("async def serve(i, m):\n    pass\n"),
              ::testing::AllOf(HasSubstr("unimplemented: "), HasSubstr("TypeError")));
}

TEST_F(ServedCallTest, CallbackSeesTheDeclaringInterfaceAndKeepsItsParameters) {
  const std::string source = R"(
kept = []
async def serve(interface_id, method_index, params, f):
    kept.append((interface_id, method_index, params))
    f.fulfill(text='ok')
)";
  py::dict scope;
  EXPECT_EQ(call(source, scope), "text ok");
  const auto kept = scope["kept"].cast<py::list>();
  // An assertion rather than an expectation, as the lines below index the first element.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].cast<py::tuple>()[0].cast<std::uint64_t>(), listener().getProto().getId());
  // `notify` is declared as `@0`.
  EXPECT_EQ(kept[0].cast<py::tuple>()[1].cast<int>(), 0);
  // The parameters were copied into a message of their own: readable after the call.
  EXPECT_EQ(kept[0].cast<py::tuple>()[2].attr("text").cast<std::string>(), "hi");
}

// Records what a traversal visits.
int recordVisit(PyObject* object, void* visited) {
  static_cast<std::vector<PyObject*>*>(visited)->push_back(object);
  // Zero tells the traversal to go on; any other value would stop it at the first object and spoil
  // the counts.
  return 0;
}

TEST_F(ServedCallTest, TheCollectorSeesOnlyWhatACopyOwnsAndCallsFailCleanlyOnceItDroppedThat) {
  const auto served = callback("async def serve(i, m, params, f):\n    f.fulfill(text='served')\n", context);
  const auto visits = [&served](PythonCallback::Owned owned) {
    std::vector<PyObject*> visited;
    EXPECT_EQ(served.visitObjects(&recordVisit, &visited, owned), 0);
    return visited.size();
  };
  // Counts the handles that the native side alone holds, which the factory shows to the collector
  // instead of any `Callback`.
  const auto heldNatively = [this] {
    std::vector<PyObject*> visited;
    EXPECT_EQ(factory->traverseHeldNatively(&recordVisit, &visited), 0);
    return visited.size();
  };
  EXPECT_EQ(visits(PythonCallback::Owned::unshared), 2u);  // the function and the Context

  // A copy (a listen server's, a call on its way) shares them: a `Callback` neither shows nor drops
  // them; the one that owns them all does.
  {
    const PythonCallback copy = served;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(visits(PythonCallback::Owned::unshared), 0u);
    // Has no effect while `copy` shares the handles: the next line still finds both.
    served.dropObjects(PythonCallback::Owned::unshared);
    EXPECT_EQ(visits(PythonCallback::Owned::all), 2u);
  }

  // A server in a message has handles of its own, held natively and shown by its context's factory:
  // what the `Callback` shows and drops is its own alone.
  capnp::Capability::Client server = kj::heap<DynamicServer>(listener(), parser, served);
  EXPECT_EQ(visits(PythonCallback::Owned::unshared), 2u);
  EXPECT_EQ(heldNatively(), 2u);
  // Now nothing shares them, so they do go and even `all` finds none. The server goes on
  // answering, since its two handles are its own.
  served.dropObjects(PythonCallback::Owned::unshared);
  EXPECT_EQ(visits(PythonCallback::Owned::all), 0u);
  EXPECT_EQ(callOn(server), "text served");

  // Once the factory drops what is held natively, the server's calls fail, and nothing else happens.
  factory->dropHeldNatively();
  EXPECT_EQ(heldNatively(), 0u);
  // FAILED and not UNIMPLEMENTED: the function was not called and raised nothing; its handle was
  // already empty.
  EXPECT_EQ(callOn(server), "failed: Underlying python object is no longer accessible");
}

TEST_F(ServedCallTest, OnlyParametersThatMayHoldACapabilityGoBackToTheWorker) {
  // The schema decides, not the value: the `watch` request leaves `listener` unset, yet its
  // message is handed back once, while that of `notify`, which can only hold text, is freed where
  // its last view goes.
  for (const auto& [method, handedBack] : {std::pair{"notify", 0}, std::pair{"watch", 1}}) {
    SCOPED_TRACE(method);
    const auto registry = std::make_shared<CountingRegistry>();
    capnp::Capability::Client server = kj::heap<DynamicServer>(
        listener(), parser,
        callback("async def serve(i, m, params, f):\n    f.fulfill(text='ok')\n", registry));
    auto promise =
        server.castAs<capnp::DynamicCapability>(listener()).newRequest(method).send().ignoreResult();
    settle(promise);
    runOnce();  // the coroutine's frame, and with it the parameters' view, goes with its task
    EXPECT_EQ(registry->handedBack, handedBack);
  }
}

// ---------------------------------------------------------------------------------------------
// A `Callback` inside a message

class CallbackInMessageTest : public CallbackTest {
 protected:
  // Writes `values` into a new `Holder` of a message of `owner`; returns the message.
  std::unique_ptr<capnp::MallocMessageBuilder> write(const py::dict& values, const MessageOwner& owner) {
    // Held by pointer because a message builder can be neither copied nor moved, and so that a
    // test can destroy it while a capability taken from it lives on.
    auto message = std::make_unique<capnp::MallocMessageBuilder>();
    auto root = message->getRoot<capnp::AnyPointer>().initAs<capnp::DynamicStruct>(
        file.getNested("Holder").asStruct());
    CapnpTrait<py::dict, capnp::DynamicStruct>::toCapnp(values, root, rootLevel, owner);
    return message;
  }

  std::string refusal(const py::dict& values, const MessageOwner& owner) {
    try {
      // The message is dropped at once, as only the outcome counts. An exception of another type
      // is not caught and fails the test.
      write(values, owner);
    } catch (const Exception& error) {
      return error.what();
    }
    return "accepted";
  }

  py::object pythonCallback(const std::shared_ptr<CapabilityClientRegistry>& registry) {
    return py::cast(callback("async def serve(i, m, p, f):\n    f.fulfill(text='from python')\n", registry));
  }
};

TEST_F(CallbackInMessageTest, OnlyACallbackOfTheMessagesOwnContextIsAccepted) {
  const auto other = std::make_shared<NoRegistry>();
  const auto own = pythonCallback(context);
  // One callback may be written several times into the same message, both as a field and as list
  // elements.
  EXPECT_EQ(refusal(py::dict(py::arg("listener") = own, py::arg("listeners") = py::make_tuple(own, own)),
                    MessageOwner{context, parser}),
            "accepted");
  EXPECT_EQ(refusal(py::dict(py::arg("listener") = pythonCallback(other)), MessageOwner{context, parser}),
            "Unable to convert listener to underlying structure. (the Callback was registered on another "
            "context than the one this message belongs to).");
  // An empty context matches no callback, not even one whose own context is alive. For a list, the
  // error names the position of the element that failed.
  EXPECT_THAT(refusal(py::dict(py::arg("listeners") = py::make_tuple(own)), MessageOwner{{}, parser}),
              HasSubstr("list element 0"));
  EXPECT_THAT(refusal(py::dict(py::arg("listener") = py::int_(3)), MessageOwner{context, parser}),
              HasSubstr("expected a Callback, got int"));
}

TEST_F(CallbackInMessageTest, CapabilityIsServedByPythonAndKeepsTheSchemaAlive) {
  // Watches the parser without keeping it alive, so the test can tell who still owns it.
  std::weak_ptr<capnp::SchemaParser> schemaOwner = parser;
  auto message =
      write(py::dict(py::arg("listener") = pythonCallback(context)), MessageOwner{context, parser});
  std::optional<capnp::DynamicCapability::Client> capability =
      message->getRoot<capnp::AnyPointer>()
          .getAs<capnp::DynamicStruct>(file.getNested("Holder").asStruct())
          .get("listener")
          .as<capnp::DynamicCapability>();
  // Gives up everything through which the test itself reached the schema: the message, the parser
  // and the parsed file, which must not be used once its parser is gone. From here on only the
  // capability can keep the parser alive.
  message.reset();
  parser.reset();
  file = capnp::ParsedSchema();
  // Stops the test here on failure, since the call below would otherwise go through schemas that
  // are already freed.
  ASSERT_FALSE(schemaOwner.expired()) << "the server holds the schema it serves";
  auto promise =
      capability->newRequest("notify").send().then([](capnp::Response<capnp::DynamicStruct>&& response) {
        return std::string(response.get("text").as<capnp::Text>().cStr());
      });
  EXPECT_EQ(settle(promise), "from python");
  // Dropping the last client destroys the server, and its share of the parser has to go with it; a
  // reference left behind by the finished call would show in the next line.
  capability.reset();
  EXPECT_TRUE(schemaOwner.expired());
}

}  // namespace
}  // namespace vornak::python
