/*
 * Checks who ends a Cap'n Proto message's life once Python objects have been made from it. Each
 * case builds a message from a schema parsed at run time and turns it into a Python object,
 * directly or through `createRoot`'s wrapping step; it then drops references in a chosen order and
 * looks at where the message went. Two probes tell the outcomes apart: a recording registry
 * collects messages that are handed back, while a `weak_ptr` shows whether a message was freed.
 * The remaining cases cover results that are unwrapped or raised, and capabilities read with and
 * without a registry.
 */
#include "api/python/capnp/src/message_root.h"

#include "api/python/capnp/src/dynamic_value_binding.h"
#include "api/python/capnp/src/error.h"
#include "api/python/capnp/src/python_capnp_errc.h"
#include "api/python/capnp/src/schema_loader_binding.h"
#include "core/exception.h"
#include "core/test_forked_child.h"

#include <capnp/capability.h>
#include <capnp/schema-parser.h>
#include <gtest/gtest.h>
#include <kj/filesystem.h>
#include <pybind11/embed.h>

#include <memory>
#include <string>
#include <vector>

namespace vornak::python {
namespace {

namespace py = pybind11;

// The cases look these types up by name, so a renamed struct, field or enumerant fails at run time
// and not in the compiler. `Result` carries an explicit type id, whereas the other types get
// theirs derived from the file's id.
constexpr const char* schemaText = R"(@0xe1c2d3a4b5c6d7e9;
interface Echo { ping @0 () -> (); }
struct Inner { id @0 :UInt32; }
struct Holder { echo @0 :Echo; inner @1 :Inner; items @2 :List(Inner); }
struct Result @0xbab0f33e1934323d (Type, Error) { union { ok @0 :Type; err @1 :Error; } }
enum Kind { ok @0; cancelled @1; unknown @2; notFound @3; }
struct Error { kind @0 :Kind; message @1 :Text; }
struct TextResult { result @0 :Result(Text, Error); }
)";

// Stands in for the context: records what value objects hand to it.
class RecordingRegistry final : public CapabilityClientRegistry {
 public:
  // Holding on to `message` imitates a client that keeps its message alive; the returned string
  // lets a case recognise that the value came from here.
  py::object registerCapabilityClient(ValueSlot /*slot*/, SharedMessage message) override {
    registeredFrom.push_back(std::move(message));
    return py::str("client");
  }
  // Keeps the message instead of destroying it, so a case can still inspect its address and use
  // count afterwards.
  void destroyRootOnWorkerThread(SharedMessage message) noexcept override {
    handedBack.push_back(std::move(message));
  }
  bool holdServedTask(const py::handle& /*task*/) override { return false; }
  void releaseServedTask(const py::handle& /*task*/) noexcept override {}

  std::vector<SharedMessage> registeredFrom;
  std::vector<SharedMessage> handedBack;
};

class MessageRoot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One interpreter per process: ctest runs each case alone, a plain run shares it between suites.
    if (Py_IsInitialized() == 0) {
      // Never deleted, so no static destructor finalises Python at exit.
      interpreter = new py::scoped_interpreter();
    }
    module = new py::module_(py::module_::create_extension_module("_comms_roots", nullptr, &moduleDef));
    // Same order as in the real module, since later binders may refer to classes made by earlier
    // ones.
    makeErrorModule(*module);
    addPythonBindingsForSchemaLoader(*module);
    addPythonBindingsForDynamicValue(*module);
    // Parsed once and kept for the whole process: the schema is only read.
    directory = new kj::Own<const kj::Directory>(kj::newInMemoryDirectory(kj::nullClock()));
    (*directory)->openFile(kj::Path("roots.capnp"), kj::WriteMode::CREATE)->writeAll(schemaText);
    parser = std::make_shared<capnp::SchemaParser>();
    file = parser->parseFromDirectory(**directory, kj::Path("roots.capnp"), nullptr);
  }

  // The parser is passed along with the schema because a parsed schema points into the parser that
  // loaded it.
  static SharedMessage newMessage(const char* structName) {
    return std::make_shared<EasyMessage<capnp::DynamicStruct>>(file.getNested(structName).asStruct(), parser);
  }

  // Static because CPython keeps a pointer to the definition for as long as the module lives.
  static inline PyModuleDef moduleDef{};
  static inline py::scoped_interpreter* interpreter = nullptr;
  static inline py::module_* module = nullptr;
  static inline kj::Own<const kj::Directory>* directory = nullptr;
  static inline std::shared_ptr<capnp::SchemaParser> parser;
  static inline capnp::ParsedSchema file;

  // GoogleTest builds a new fixture for each case, so the recorded lists start empty.
  std::shared_ptr<RecordingRegistry> registry = std::make_shared<RecordingRegistry>();
};

TEST_F(MessageRoot, GoesBackToTheRegistryOnceWhenItsLastViewIsGone) {
  auto message = newMessage("Holder");
  // A raw pointer, since a second `shared_ptr` here would make the use count checked below 2
  // instead of 1.
  auto* original = message.get();
  message->getBuilder().init("inner");
  message->getBuilder().init("items", 2);
  auto root = DynamicStructWrapper::createRoot(std::move(message), registry);
  py::object inner = root.attr("inner");
  py::object items = root.attr("items");
  // The root goes first and a child last, which shows that a view does not depend on the root
  // object to keep the message.
  root = py::none();
  items = py::none();
  EXPECT_TRUE(registry->handedBack.empty()) << "a child still views the message";
  inner = py::none();
  ASSERT_EQ(registry->handedBack.size(), 1u);
  EXPECT_EQ(registry->handedBack[0].get(), original);
  EXPECT_EQ(registry->handedBack[0].use_count(), 1) << "the registry holds the last reference";
}

TEST_F(MessageRoot, IsFreedWhereItsLastViewDropsWithoutARegistry) {
  auto message = newMessage("Holder");
  message->getBuilder().init("inner");
  std::weak_ptr<EasyMessage<capnp::DynamicStruct>> watch = message;
  auto root = DynamicStructWrapper::createRoot(std::move(message), {});
  py::object inner = root.attr("inner");
  root = py::none();
  EXPECT_FALSE(watch.expired());
  inner = py::none();
  EXPECT_TRUE(watch.expired());
}

TEST_F(MessageRoot, IsFreedWhereItsLastViewDropsOnceTheRegistryIsGone) {
  auto message = newMessage("Holder");
  std::weak_ptr<EasyMessage<capnp::DynamicStruct>> watch = message;
  auto root = DynamicStructWrapper::createRoot(std::move(message), registry);
  // Drops the last strong reference to the registry while the root still exists, so the message
  // has nowhere to be handed back to.
  registry.reset();
  root = py::none();
  EXPECT_TRUE(watch.expired());
}

// Its capabilities would belong to the parent's worker, and releasing them in a child would write
// to the parent's connections: a child lets go of the message neither through the registry nor by
// itself, whether the registry lives there or not.
TEST_F(MessageRoot, IsLeftAloneWhereItsLastReferenceDropsInAForkedChild) {
  for (const bool registryLives : {true, false}) {
    auto message = newMessage("Holder");
    const std::weak_ptr<EasyMessage<capnp::DynamicStruct>> watch = message;
    auto owner = std::make_shared<RecordingRegistry>();
    auto wrapped = marshalDestructionToWorkerThread(std::move(message), owner);
    if (!registryLives) {
      owner.reset();
    }
    // The child works on its own copy of the process, so its reset leaves the parent's `wrapped`
    // untouched. It reports 1 if the message was freed or handed back there, and 0 if neither
    // happened.
    const int child = vornak::testing::statusOfForkedChild([&] {
      wrapped.reset();
      return watch.expired() || (owner && !owner->handedBack.empty()) ? 1 : 0;
    });
    EXPECT_EQ(child, 0) << registryLives;
    wrapped.reset();  // here, in the process that made it: handed back, or freed without a registry
    // With a live registry the message sits in `handedBack`, so `watch` has not expired and the
    // list holds 1; without one the message is freed and the count is taken as 0.
    EXPECT_EQ(watch.expired(), !registryLives);
    EXPECT_EQ(owner ? owner->handedBack.size() : 0u, registryLives ? 1u : 0u);
  }
}

TEST_F(MessageRoot, UnwrappedValueLetsTheMessageGoAtOnce) {
  auto message = newMessage("TextResult");
  message->getBuilder().init("result").as<capnp::DynamicStruct>().set("ok", "hello");
  const auto value = DynamicStructWrapper::createRoot(std::move(message), registry);
  EXPECT_EQ(value.cast<std::string>(), "hello");
  // `value` is still alive here, but it is a plain Python string that refers to nothing in the
  // message.
  EXPECT_EQ(registry->handedBack.size(), 1u);
}

TEST_F(MessageRoot, RaisedErrorLetsTheMessageGo) {
  auto message = newMessage("TextResult");
  auto error =
      message->getBuilder().init("result").as<capnp::DynamicStruct>().init("err").as<capnp::DynamicStruct>();
  // The enumerant's name decides the error code: `notFound` comes out as
  // `PythonCapnpErrc::NotFound`, and the text becomes `what()`.
  error.set("kind", capnp::DynamicEnum(file.getNested("Kind").asEnum().getEnumerantByName("notFound")));
  error.set("message", "missing");
  try {
    // The message was moved in, so when the call throws, unwinding drops the last reference and
    // the registry receives it.
    DynamicStructWrapper::createRoot(std::move(message), registry);
    FAIL() << "the error was not raised";
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), make_error_code(PythonCapnpErrc::NotFound));
    EXPECT_STREQ(e.what(), "missing");
  }
  EXPECT_EQ(registry->handedBack.size(), 1u);
}

TEST_F(MessageRoot, CapabilitiesBecomeClientsOfTheRegistryThatKeepTheMessage) {
  auto message = newMessage("Holder");
  const auto echo = file.getNested("Echo").asInterface();
  // The broken capability only fills the field and is never called. The cast gives it the `Echo`
  // schema, which setting a field dynamically requires.
  message->getBuilder().set(
      "echo",
      capnp::Capability::Client(capnp::newBrokenCap("unused")).castAs<capnp::DynamicCapability>(echo));
  auto root = DynamicStructWrapper::createRoot(std::move(message), registry);
  EXPECT_EQ(root.attr("echo").cast<std::string>(), "client");
  ASSERT_EQ(registry->registeredFrom.size(), 1u);
  root = py::none();
  EXPECT_TRUE(registry->handedBack.empty()) << "the client keeps the message";
  // Releases the reference that stands for the client; being the last one, it sends the message to
  // `handedBack`.
  registry->registeredFrom.clear();
  EXPECT_EQ(registry->handedBack.size(), 1u);
}

TEST_F(MessageRoot, CapabilityWithoutAContextIsAnError) {
  // Covers a registry that never existed and one that is gone by the time the field is read; both
  // must give the same error.
  for (const bool hadContext : {false, true}) {
    auto message = newMessage("Holder");
    const auto echo = file.getNested("Echo").asInterface();
    message->getBuilder().set(
        "echo",
        capnp::Capability::Client(capnp::newBrokenCap("unused")).castAs<capnp::DynamicCapability>(echo));
    auto context = hadContext ? std::make_shared<RecordingRegistry>() : nullptr;
    auto root = DynamicStructWrapper::createRoot(std::move(message), context);
    context.reset();
    try {
      // Calls the C++ method directly, so the `Exception` arrives as itself and not as a Python
      // error translated by pybind11 on an attribute read.
      root.cast<DynamicStructWrapper&>().get("echo");
      FAIL() << "no client may be made";
    } catch (const Exception& e) {
      EXPECT_EQ(e.code(), make_error_code(PythonCapnpErrc::Internal));
      EXPECT_STREQ(e.what(),
                   "Unable to create capability client. Underlying context is no longer available.");
    }
  }
}

}  // namespace
}  // namespace vornak::python
