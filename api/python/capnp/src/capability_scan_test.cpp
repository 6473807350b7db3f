/*
 * Builds messages from a small schema parsed at run time and checks both the pointer search and
 * the write checks on them. Each test first shows that nothing is found in values that merely
 * could hold a capability, then plants one and expects it to be found from the enclosing levels,
 * but not from neighbouring fields or elements.
 */
#include "api/python/capnp/src/capability_scan.h"

#include "api/python/capnp/src/python_capnp_errc.h"
#include "core/exception.h"

#include <capnp/any.h>
#include <capnp/capability.h>
#include <capnp/message.h>
#include <capnp/schema-parser.h>
#include <gtest/gtest.h>
#include <kj/filesystem.h>

#include <string>

namespace vornak::python {
namespace {

constexpr const char* schemaText = R"(@0xc4e1d2a3b4c5d6e7;
interface Echo { ping @0 () -> (); }
struct Box { any @0 :AnyPointer; label @1 :Text; }
struct Deep { boxes @0 :List(Box); echoes @1 :List(List(Echo)); }
)";

class CapabilityReplaced : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Parsed once and kept for the whole process: the schema is only read.
    directory = new kj::Own<const kj::Directory>(kj::newInMemoryDirectory(kj::nullClock()));
    (*directory)->openFile(kj::Path("scan.capnp"), kj::WriteMode::CREATE)->writeAll(schemaText);
    parser = new capnp::SchemaParser();
    file = parser->parseFromDirectory(**directory, kj::Path("scan.capnp"), nullptr);
  }

  static capnp::StructSchema structNamed(const char* name) { return file.getNested(name).asStruct(); }

  // A broken capability is enough, because the search looks at the kind of the pointer and makes
  // no call.
  static capnp::Capability::Client capability() {
    return capnp::Capability::Client(capnp::newBrokenCap("only its pointer matters"));
  }

  // Nothing deletes the directory or the parser, so `file`, which depends on the parser, stays
  // valid for every test.
  static inline kj::Own<const kj::Directory>* directory = nullptr;
  static inline capnp::SchemaParser* parser = nullptr;
  static inline capnp::ParsedSchema file;
};

TEST_F(CapabilityReplaced, IsFoundThroughAnyPointerValuesStructsAndListsWithoutReadingIt) {
  capnp::MallocMessageBuilder message;
  auto box = message.initRoot<capnp::DynamicStruct>(structNamed("Box"));
  // A builder onto the box's own pointer: what is put in through `any` later is seen through `box`
  // too.
  auto any = box.get("any").as<capnp::AnyPointer>();
  EXPECT_FALSE(holdsCapabilityPointer(any.asReader()));
  box.set("label", "no capability");
  auto deep = any.initAs<capnp::DynamicStruct>(structNamed("Deep"));
  auto boxes = deep.init("boxes", 2).as<capnp::DynamicList>();
  boxes[0].as<capnp::DynamicStruct>().set("label", "none here either");
  // Element 1 becomes an empty list and element 0 stays null, so the search meets both.
  deep.init("echoes", 2).as<capnp::DynamicList>().init(1, 0);
  EXPECT_FALSE(holdsCapabilityPointer(any.asReader()));
  EXPECT_NO_THROW(checkNoCapabilityReplaced(box.asReader(), structNamed("Box").getFieldByName("any")));

  // In an any-pointer of a struct element of a list inside the any-pointer.
  boxes[1].as<capnp::DynamicStruct>().get("any").as<capnp::AnyPointer>().setAs<capnp::Capability>(
      capability());
  // The path followed is `any`, `boxes`, element 1, its `any`, then the capability.
  EXPECT_TRUE(holdsCapabilityPointer(any.asReader()));
  try {
    checkNoCapabilityReplaced(box.asReader(), structNamed("Box").getFieldByName("any"));
    ADD_FAILURE() << "the capability was not found";
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), make_error_code(PythonCapnpErrc::BadRequest));
    EXPECT_EQ(std::string(e.what()), "Field \"any\" holds a capability, which cannot be replaced from Python.");
  }
  // The check is per field: `label` may be written although its neighbour holds a capability.
  EXPECT_NO_THROW(checkNoCapabilityReplaced(box.asReader(), structNamed("Box").getFieldByName("label")));
  EXPECT_NO_THROW(checkNoCapabilityReplaced(boxes.asReader(), 0));
  EXPECT_THROW(checkNoCapabilityReplaced(boxes.asReader(), 1), Exception);
}

TEST_F(CapabilityReplaced, IsFoundInAListOfListsOfInterfaces) {
  capnp::MallocMessageBuilder message;
  auto deep = message.initRoot<capnp::DynamicStruct>(structNamed("Deep"));
  auto echoes = deep.init("echoes", 2).as<capnp::DynamicList>();
  // Element 0 is now a list of one interface whose pointer is still null, element 1 an empty list.
  echoes.init(0, 1);
  echoes.init(1, 0);
  EXPECT_NO_THROW(checkNoCapabilityReplaced(echoes.asReader(), 0)) << "an element that was never set";
  // Sets the interface element through an untyped view of the inner list.
  capnp::AnyList::Builder(echoes[0].as<capnp::DynamicList>())
      .as<capnp::List<capnp::AnyPointer>>()[0]
      .setAs<capnp::Capability>(capability());
  EXPECT_THROW(checkNoCapabilityReplaced(echoes.asReader(), 0), Exception);
  EXPECT_NO_THROW(checkNoCapabilityReplaced(echoes.asReader(), 1));
  // Replacing the whole field would drop what element 0 holds.
  EXPECT_THROW(checkNoCapabilityReplaced(deep.asReader(), structNamed("Deep").getFieldByName("echoes")),
               Exception);
}

}  // namespace
}  // namespace vornak::python
