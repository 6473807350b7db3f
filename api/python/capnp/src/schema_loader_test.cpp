#include "api/python/capnp/src/schema_loader.h"

#include <capnp/message.h>
#include <capnp/schema-parser.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <kj/filesystem.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace vornak::python {
namespace {

constexpr uint64_t capSchemaId = 0xcb31ef7a76eb85cf;

// A loader holding two interfaces, as a server's loaded schema may.
std::shared_ptr<capnp::SchemaLoader> loaderWithInterfaces(uint64_t& servedId) {
  capnp::SchemaParser parser;
  auto directory = kj::newInMemoryDirectory(kj::nullClock());
  directory->openFile(kj::Path("served.capnp"), kj::WriteMode::CREATE)->writeAll(R"(@0xc5a8e2d1f0b3a4c7;
struct Point { x @0 :Float64; y @1 :Float64; }
interface Base { name @0 () -> (name :Text); }
interface Plotter extends(Base) { plot @0 (at :Point) -> (); }
interface Other { other @0 () -> (); }
)");
  const auto file = parser.parseFromDirectory(*directory, kj::Path("served.capnp"), nullptr);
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

}  // namespace
}  // namespace vornak::python
