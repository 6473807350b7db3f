#include "api/python/capnp/src/compiler/source_places.h"

#include "api/python/capnp/src/compiler/schema_files_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vornak::python::detail {
namespace {

using testing_support::SchemaFiles;

constexpr auto schema =
    "@0xd5d2c0d7d5a2d9e1;\n"
    "struct Outer {\n"
    "  grp :group { a @0 :UInt8; }\n"
    "  struct Inner {}\n"
    "  const limit :UInt8 = 1;\n"
    "}\n"
    "interface Calc {\n"
    "  eval @0 (x :Int8) -> (y :Int8);\n"
    "}\n"
    "enum Color { red @0; }\n";

// The description of every node of `nodes` that has a display name in `expected`.
void expectDescriptions(const SourcePlaces& places, NodeList nodes,
                        const std::vector<std::pair<std::string, std::string>>& expected) {
  for (const auto& [displayName, description] : expected) {
    SCOPED_TRACE(displayName);
    bool found = false;
    for (const auto node : nodes) {
      if (node.getDisplayName() == displayName.c_str()) {
        EXPECT_EQ(places.describe(node, nodes), description);
        found = true;
      }
    }
    EXPECT_TRUE(found);
  }
}

TEST(SourcePlacesTest, nodeIsNamedInsideItsFileAndPlacedAtTheLineOfItsDeclaration) {
  SchemaFiles files;
  files.write("s.capnp", schema);
  const auto nodes = files.compile("s.capnp").getNodes();
  // Files are named as schema errors name them: here below the source prefix as given.
  const auto file = files.root().string() + "/s.capnp";
  expectDescriptions(files.places(), nodes,
                     {
                         {"s.capnp:Outer", "struct Outer at " + file + ":2"},
                         {"s.capnp:Outer.Inner", "struct Outer.Inner at " + file + ":4"},
                         {"s.capnp:Outer.limit", "const Outer.limit at " + file + ":5"},
                         {"s.capnp:Calc", "interface Calc at " + file + ":7"},
                         {"s.capnp:Color", "enum Color at " + file + ":10"},
                         // The compiler gives these no place: they stand where what holds them does.
                         {"s.capnp:Outer.grp", "group Outer.grp at " + file + ":2"},
                         {"s.capnp:Calc.eval$Params", "struct Calc.eval$Params at " + file + ":7"},
                         {"s.capnp:Calc.eval$Results", "struct Calc.eval$Results at " + file + ":7"},
                     });
}

TEST(SourcePlacesTest, fileWhoseLinesAreUnknownIsNamedByItsNode) {
  SchemaFiles files;
  files.write("s.capnp", schema);
  const auto nodes = files.compile("s.capnp").getNodes();
  expectDescriptions(SourcePlaces(), nodes, {{"s.capnp:Outer.grp", "group Outer.grp at s.capnp"}});
}

TEST(SourcePlacesTest, nodeOutsideEveryFileKeepsItsWholeDisplayName) {
  capnp::MallocMessageBuilder message;
  auto nodes = message.initRoot<capnp::schema::CodeGeneratorRequest>().initNodes(2);
  nodes[0].setId(1);
  nodes[0].setDisplayName("x.capnp:Lost");
  nodes[0].setScopeId(7);  // in no node of the list
  nodes[0].initStruct();
  // Holders that form a cycle, which only a malformed request has.
  nodes[1].setId(2);
  nodes[1].setDisplayName("x.capnp:Loop");
  nodes[1].setScopeId(2);
  nodes[1].initEnum();
  expectDescriptions(SourcePlaces(), nodes.asReader(),
                     {{"x.capnp:Lost", "struct x.capnp:Lost"}, {"x.capnp:Loop", "enum x.capnp:Loop"}});
}

}  // namespace
}  // namespace vornak::python::detail
