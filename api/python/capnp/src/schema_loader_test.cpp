#include "api/python/capnp/src/schema_loader.h"

#include "core/exception.h"

#include <capnp/message.h>
#include <capnp/schema-parser.h>
#include <capnp/serialize-packed.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <kj/encoding.h>
#include <kj/filesystem.h>
#include <kj/io.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vornak::python {
namespace {

constexpr uint64_t capSchemaId = 0xcb31ef7a76eb85cf;

// Parses `source` as the file "served.capnp".
capnp::ParsedSchema parse(capnp::SchemaParser& parser, kj::StringPtr source) {
  auto directory = kj::newInMemoryDirectory(kj::nullClock());
  directory->openFile(kj::Path("served.capnp"), kj::WriteMode::CREATE)->writeAll(source);
  return parser.parseFromDirectory(*directory, kj::Path("served.capnp"), nullptr);
}

// A loader holding two interfaces, as a server's loaded schema may.
std::shared_ptr<capnp::SchemaLoader> loaderWithInterfaces(uint64_t& servedId) {
  capnp::SchemaParser parser;
  const auto file = parse(parser, R"(@0xc5a8e2d1f0b3a4c7;
struct Point { x @0 :Float64; y @1 :Float64; }
interface Base { name @0 () -> (name :Text); }
interface Plotter extends(Base) { plot @0 (at :Point) -> (); }
interface Other { other @0 () -> (); }
)");
  servedId = file.getNested("Plotter").getProto().getId();
  auto loader = std::make_shared<capnp::SchemaLoader>();
  for (const auto schema : parser.getAllLoaded()) {
    loader->load(schema.getProto());
  }
  return loader;
}

// The reflection schema as the dynamic server holds it: loaded from nodes, not compiled in, so its
// node list type is distinct from Cap'n Proto's compiled one.
capnp::StructSchema loadedCapSchema(capnp::SchemaLoader& loader) {
  capnp::SchemaLoader compiled;
  compiled.loadCompiledTypeAndDependencies<vornak_capnp::CapSchema>();
  for (const auto schema : compiled.getAllLoaded()) {
    loader.load(schema.getProto());
  }
  return loader.get(capSchemaId).asStruct();
}

TEST(ReflectionAnswer, CarriesTheServedIdAndEveryLoadedNodeAndLoadsBack) {
  uint64_t servedId = 0;
  const InterfaceSchemaWrapper served(loaderWithInterfaces(servedId), servedId);

  capnp::SchemaLoader reflection;
  capnp::MallocMessageBuilder answer;
  auto target = answer.initRoot<capnp::DynamicStruct>(loadedCapSchema(reflection));
  CapnpTrait<InterfaceSchemaWrapper, capnp::DynamicStruct>::toCapnp(served, target);

  const auto received = answer.getRoot<vornak_capnp::CapSchema>().asReader();
  EXPECT_EQ(received.getTypeId(), servedId);
  EXPECT_EQ(received.getTheSchema().size(), served.getAllLoaded().size());

  auto loaded = std::make_shared<capnp::SchemaLoader>();
  for (const auto node : received.getTheSchema()) {
    loadNode(*loaded, node);
  }
  const InterfaceSchemaWrapper client(loaded, received.getTypeId());
  EXPECT_EQ(client.schemaId(), servedId);
  const auto plotter = client.getInterface();
  EXPECT_EQ(plotter.getProto().getDisplayName(), "served.capnp:Plotter");
  EXPECT_EQ(plotter.getMethodByName("name").getContainingInterface().getProto().getDisplayName(),
            "served.capnp:Base");
  EXPECT_EQ(plotter.getMethodByName("plot")
                .getParamType()
                .getFieldByName("at")
                .getType()
                .asStruct()
                .getProto()
                .getDisplayName(),
            "served.capnp:Point");
}

// A server may send any bytes as its schema. Cap'n Proto's validator faults again and again while it
// names a field whose name lacks its NUL terminator, until the stack runs out.
TEST(ReceivedSchema, NodeWithADamagedFieldNameIsRefusedWithAnException) {
  struct Case {
    const char* name;
    std::string_view damaged;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {{"no NUL terminator", "theSchemax"sv}, {"not UTF-8", "\xffheSchema\0"sv}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capnp::MallocMessageBuilder message;
    auto nodes = message.initRoot<vornak_capnp::CapSchema>().initTheSchema(1);
    nodes.setWithCaveats(0, capnp::Schema::from<vornak_capnp::CapSchema>().getProto());
    auto words = capnp::messageToFlatArray(message);
    auto bytes = kj::arrayPtr(reinterpret_cast<char*>(words.begin()), words.size() * sizeof(capnp::word));
    constexpr auto name = "theSchema\0"sv;  // the node's second field
    const auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
    ASSERT_NE(at, bytes.end());
    std::copy(c.damaged.begin(), c.damaged.end(), at);

    capnp::FlatArrayMessageReader reader(words);
    capnp::SchemaLoader loader;
    const auto node = reader.getRoot<vornak_capnp::CapSchema>().getTheSchema()[0];
    EXPECT_THROW(loadNode(loader, node), kj::Exception);
  }
}

// The schema text of `source` (every node the parser made), after `damage` has changed the copy of
// the node whose display name is "served.capnp:" and `name` ("Outer.g" for a group).
std::string schemaTextOf(kj::StringPtr source, kj::StringPtr name,
                         const std::function<void(capnp::schema::Node::Builder)>& damage) {
  capnp::SchemaParser parser;
  parse(parser, source);
  const auto loaded = parser.getAllLoaded();
  capnp::MallocMessageBuilder message;
  auto nodes = message.initRoot<vornak_capnp::CapSchema>().initTheSchema(loaded.size());
  const auto displayName = kj::str("served.capnp:", name);
  for (unsigned i = 0; i < loaded.size(); ++i) {
    nodes.setWithCaveats(i, loaded[i].getProto());
    if (loaded[i].getProto().getDisplayName() == displayName) {
      damage(nodes[i]);
    }
  }
  kj::VectorOutputStream packed;
  capnp::writePackedMessage(packed, message);
  return kj::encodeBase64(packed.getArray()).cStr();
}

const kj::StringPtr groupsSource = R"(@0xd1c0ffee12345679;
struct Outer {
  a @0 :UInt32;
  g :group { x @1 :UInt64; y @2 :Text; }
  u :union { p @3 :UInt32; q @4 :Text; }
}
struct Small { b @0 :UInt8; }
)";

uint64_t idOf(kj::StringPtr source, kj::StringPtr name) {
  capnp::SchemaParser parser;
  return parse(parser, source).getNested(name).getProto().getId();
}

// What the loader refuses as an error text, or "" for a schema that it loads.
std::string refusalOf(const std::string& text) {
  try {
    SchemaLoaderWrapper{text, "4.3.0"};
    return "";
  } catch (const Exception& e) {
    return e.what();
  }
}

// Cap'n Proto's validator leaves these numbers unchecked (or checks them in arithmetic that
// overflows), and a struct built under such a schema is written or named out of bounds, or walked
// into without end.
TEST(SchemaText, NodeWhoseNumbersLieOutsideItsNameOrStructIsRefused) {
  using Node = capnp::schema::Node;
  const auto outer = idOf(groupsSource, "Outer");
  const auto small = idOf(groupsSource, "Small");
  struct Case {
    const char* name;
    kj::StringPtr node;
    std::function<void(Node::Builder)> damage;
    const char* refusal;
  };
  const Case cases[] = {
      {"display name prefix past the name", "Outer",
       [](Node::Builder node) { node.setDisplayNamePrefixLength(19); },
       "display name prefix is longer than its display name"},
      {"data field offset that overflows 32 bits", "Outer",
       [](Node::Builder node) { node.getStruct().getFields()[0].getSlot().setOffset(1u << 31); },
       "field lies outside the data section"},
      {"pointer field offset of 2^32 - 1", "Outer.g",
       [](Node::Builder node) { node.getStruct().getFields()[1].getSlot().setOffset(0xffffffff); },
       "field lies outside the pointer section"},
      {"union discriminant offset of 2^32 - 1", "Outer.u",
       [](Node::Builder node) { node.getStruct().setDiscriminantOffset(0xffffffff); },
       "union discriminant lies outside the data section"},
      // Cap'n Proto grows the struct named by a group's scope to the group's size; a group scoped
      // to another struct leaves its real parent small.
      {"group larger than the struct that holds it", "Outer.g",
       [small](Node::Builder node) {
         node.setScopeId(small);
         node.getStruct().setDataWordCount(5000);
         node.getStruct().getFields()[0].getSlot().setOffset(4000);
       },
       "group is larger than the struct that holds it"},
      {"group that contains itself", "Outer",
       [outer](Node::Builder node) { node.getStruct().getFields()[1].getGroup().setTypeId(outer); },
       "a group contains itself"},
  };
  EXPECT_EQ(refusalOf(schemaTextOf(groupsSource, "Outer", [](Node::Builder) {})), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refusal = refusalOf(schemaTextOf(groupsSource, c.node, c.damage));
    EXPECT_TRUE(refusal.starts_with("Failed to load schema from string. (Error: ")) << refusal;
    EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
  }
}

// Every text that a node holds is read before the node is loaded, so that the validator never
// names one that is damaged: the names of the node, its generic parameters, nested nodes, fields,
// enumerants, methods and their implicit parameters, and the texts of defaults, constants and
// annotations.
TEST(SchemaText, TextDamagedWhereverANodeHoldsOneIsRefused) {
  capnp::SchemaParser parser;
  parse(parser, R"(@0xd1c0ffee1234567b;
annotation note(*) :Text;
struct Holder(Tparam) $note("annotated") {
  struct Nestedname {}
  fieldname @0 :Text = "defaulted";
}
enum Kind { enumerantname @0 $note("enumerantnote"); }
interface Iface { methodname @0 [Implicitp] () -> (); }
const constname :Text = "constvalue";
)");
  capnp::MallocMessageBuilder message(1 << 16);  // one segment
  const auto loaded = parser.getAllLoaded();
  auto nodes = message.initRoot<vornak_capnp::CapSchema>().initTheSchema(loaded.size());
  for (unsigned i = 0; i < loaded.size(); ++i) {
    nodes.setWithCaveats(i, loaded[i].getProto());
  }
  const auto words = capnp::messageToFlatArray(message);
  // The schema text of the nodes after `damage` has changed the text `marker` (without its NUL). A
  // text starts a word of its own, which tells it from the end of a display name that holds it.
  const auto textWith = [&words](std::string_view marker, const std::function<void(char*)>& damage) {
    auto copy = kj::heapArray<capnp::word>(words.size());
    std::memcpy(copy.begin(), words.begin(), words.size() * sizeof(capnp::word));
    kj::ArrayPtr<char> bytes = copy.asChars();
    const std::string text = std::string(marker) + '\0';
    bool found = false;
    for (size_t at = 0; at + text.size() <= bytes.size() && !found; at += sizeof(capnp::word)) {
      found = std::string_view(bytes.begin() + at, text.size()) == text;
      if (found) {
        damage(bytes.begin() + at + marker.size());
      }
    }
    EXPECT_TRUE(found) << marker;
    const kj::ArrayPtr<const capnp::word> segment = copy.slice(1, copy.size());  // after the table
    kj::VectorOutputStream packed;
    capnp::writePackedMessage(packed, kj::arrayPtr(&segment, 1));
    return std::string(kj::encodeBase64(packed.getArray()).cStr());
  };
  EXPECT_EQ(refusalOf(textWith("Holder", [](char*) {})), "");
  struct Damage {
    const char* name;
    std::function<void(char*)> damage;
    const char* refusal;
  };
  const Damage damages[] = {
      {"no NUL terminator", [](char* end) { *end = 'x'; }, "expected cptr[unboundedSize] == '\\0'"},
      {"not UTF-8", [](char* end) { end[-1] = '\xff'; }, "not UTF-8"},
  };
  for (const auto marker : {"served.capnp:Holder", "Tparam", "annotated", "Nestedname", "fieldname",
                            "defaulted", "enumerantname", "enumerantnote", "methodname", "Implicitp",
                            "constvalue"}) {
    for (const auto& d : damages) {
      SCOPED_TRACE(std::string(marker) + ", " + d.name);
      const auto refusal = refusalOf(textWith(marker, d.damage));
      EXPECT_TRUE(refusal.starts_with("Failed to load schema from string. (Error: ")) << refusal;
      EXPECT_NE(refusal.find(d.refusal), std::string::npos) << refusal;
    }
  }
}

// Builders and encoders descend into groups a frame or more per level, so groups may nest only so
// deep.
TEST(SchemaText, GroupsNestAtMost64Deep) {
  const auto nested = [](unsigned depth) {
    std::string source = "@0xd1c0ffee1234567a;\nstruct Deep {\n";
    for (unsigned i = 0; i < depth; ++i) {
      source += kj::str("g", i, " :group {\n").cStr();
    }
    source += "leaf @0 :UInt8;\n" + std::string(depth, '}') + "\n}\n";
    return kj::heapString(source.data(), source.size());
  };
  const auto undamaged = [](capnp::schema::Node::Builder) {};
  EXPECT_EQ(refusalOf(schemaTextOf(nested(64), "Deep", undamaged)), "");
  EXPECT_NE(refusalOf(schemaTextOf(nested(65), "Deep", undamaged)).find("groups nest too deeply"),
            std::string::npos);
}

// A chain of 100 000 groups, each the only field of the one before, loads in Cap'n Proto's loader;
// building the outermost struct then recursed through the chain until the stack ran out. The check
// refuses it without walking the chain to its end.
TEST(ReceivedSchema, ChainOfGroupsBeyondTheNestingLimitIsRefused) {
  constexpr unsigned groups = 100000;
  constexpr uint64_t firstId = 1000;
  capnp::MallocMessageBuilder message;
  auto nodes = message.initRoot<vornak_capnp::CapSchema>().initTheSchema(groups + 1);
  for (unsigned i = 0; i <= groups; ++i) {
    auto node = nodes[i];
    node.setId(firstId + i);
    node.setDisplayName("chain.capnp:Chain");
    node.setScopeId(i == 0 ? 0 : firstId + i - 1);
    auto structNode = node.initStruct();
    structNode.setDataWordCount(1);
    structNode.setIsGroup(i != 0);
    auto field = structNode.initFields(1)[0];
    field.setDiscriminantValue(capnp::schema::Field::NO_DISCRIMINANT);
    if (i == groups) {
      field.setName("leaf");
      auto slot = field.initSlot();
      slot.initType().setUint8();
      slot.initDefaultValue().setUint8(0);
    } else {
      field.setName("inner");
      field.initGroup().setTypeId(firstId + i + 1);
    }
  }
  capnp::SchemaLoader loader;
  try {
    for (const auto node : message.getRoot<vornak_capnp::CapSchema>().asReader().getTheSchema()) {
      loadNode(loader, node);
    }
    checkLoadedGroups(loader);
    ADD_FAILURE() << "the chain loaded";
  } catch (const kj::Exception& e) {
    EXPECT_NE(std::string_view(e.getDescription().cStr()).find("groups nest too deeply"), std::string::npos)
        << e.getDescription().cStr();
  }
}

}  // namespace
}  // namespace vornak::python
