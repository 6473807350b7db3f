/*
 * Pins the Python text that the stub generator gives for small schemas. Most cases go through the
 * fixture, which writes one schema file, compiles it to a request and hands the request's nodes
 * and the source places to the generator. The clash cases build a one-node request by hand
 * instead, so that a method can refer to a parameter struct that is absent from the node list.
 * Tiny schemas are compared as a whole; larger ones by substrings, since other blocks surround the
 * text under test.
 */
#include "api/python/capnp/src/compiler/py_stub_generator.h"

#include "api/python/capnp/src/compiler/schema_files_test_support.h"
#include "core/exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace vornak::python::detail {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing_support::SchemaFiles;

// GoogleTest makes a new fixture object for each test, so no two tests share a SchemaFiles object.
class StubGeneratorTest : public testing::Test {
 protected:
  // The stubs of a schema file with the given declarations.
  std::string stubsOf(std::string_view declarations) {
    // The leading id gives the file the unique id that Cap'n Proto demands of each schema file, so
    // tests pass only declarations.
    files.write("s.capnp", fmt::format("@0xd5d2c0d7d5a2d9e1;\n{}\n", declarations));
    const auto request = files.compile("s.capnp");
    return generateStubString(request.getNodes(), files.places());
  }

  SchemaFiles files;
};

// The request still has nodes, for the file and the annotation. Neither gives a block, so the
// result is empty and not a lone line break.
TEST_F(StubGeneratorTest, schemaWithoutTypesGivesNoStubs) {
  EXPECT_EQ(stubsOf("annotation note(struct) :Text;"), "");
}

// The explicit type id makes the whole output predictable; it comes back as upper-case hexadecimal
// digits behind a lower-case 0x.
TEST_F(StubGeneratorTest, structWithoutFieldsHasIdLineAndConstructor) {
  EXPECT_EQ(stubsOf("struct Empty @0xf0000000000000e1 {}"),
            "\nclass Empty(vornak.comms.DynamicStruct):\n"
            "    capnp_id: t.ClassVar[builtins.int] = 0xF0000000000000E1\n"
            "\n"
            "    def __init__(self, **kwargs: t.Any) -> None:\n"
            "        super().__init__(get_schema_loader(), self.capnp_id, **kwargs)\n");
}

TEST_F(StubGeneratorTest, fieldsOfStructListAndGroupTypeGetInitMethods) {
  const auto stubs = stubsOf(
      "struct Holder {\n"
      "  grp :group { a @0 :UInt8; }\n"
      "  struct @1 :Inner;\n"
      "  list @2 :List(Int32);\n"
      "  inner @3 :Inner;\n"
      "  text @4 :Text;\n"
      "  color @5 :Color;\n"
      "}\n"
      "struct Inner {}\n"
      "enum Color { red @0; }");
  // A group's class name joins the scope and the capitalised field name, so grp in Holder gives
  // HolderGrp. The list line ends with a comment because builtins.int does not tell the element's
  // width.
  EXPECT_THAT(stubs, HasSubstr("    grp: HolderGrp\n"
                               "    struct: Inner\n"
                               "    list: builtins.list[builtins.int]  # list[int32]\n"
                               "    inner: Inner\n"
                               "    text: builtins.str\n"
                               "    color: Color\n"));
  // The method passes the field name as a string to the base class's init_struct. It needs no
  // override mark, as its own name differs from the base method's.
  EXPECT_THAT(stubs, HasSubstr("    def init_grp(self, **kwarg: t.Any) -> HolderGrp:\n"
                               "        return super().init_struct(\"grp\", **kwarg)  # type: ignore[return-value]"));
  // These two take the names of DynamicStruct's own methods.
  EXPECT_THAT(stubs, HasSubstr("    def init_struct(self, **kwarg: t.Any) -> Inner:  # type: ignore[override]\n"
                               "        return super().init_struct(\"struct\", **kwarg)  # type: ignore[return-value]"));
  // A list is made from its size, where a struct takes keyword values for its fields.
  EXPECT_THAT(stubs,
              HasSubstr("    def init_list(self, size: builtins.int) -> builtins.list[builtins.int]:  # type: ignore[override]\n"
                        "        return super().init_list(\"list\", size)  # type: ignore[return-value]"));
  // The line break right after the colon proves that no override mark is written for an ordinary
  // field name.
  EXPECT_THAT(stubs, HasSubstr("    def init_inner(self, **kwarg: t.Any) -> Inner:\n"));
  // Only struct, list and group fields get an init method; text and enum fields do not.
  EXPECT_THAT(stubs, Not(HasSubstr("init_text")));
  EXPECT_THAT(stubs, Not(HasSubstr("init_color")));
  // A group cannot be built on its own.
  EXPECT_THAT(stubs, testing::ContainsRegex("\nclass HolderGrp\\(vornak.comms.DynamicStruct\\):\n"
                                            "    # Group struct. This struct is not instantiable directly.\n"
                                            "    capnp_id: t.ClassVar\\[builtins.int\\] = 0x[0-9A-F]+\n"
                                            "    a: builtins.int  # uint8\n\n"));
}

// The schema declares second before first, so output in source order would fail here.
TEST_F(StubGeneratorTest, enumerantsAreWrittenInOrdinalOrder) {
  EXPECT_THAT(stubsOf("enum Order @0xf0000000000000e2 { second @1; first @0; }"),
              testing::Eq("\nclass Order(vornak.comms.DynamicEnum):\n"
                          "    capnp_id: t.ClassVar[builtins.int] = 0xF0000000000000E2\n"
                          "    first = 0\n"
                          "    second = 1\n"));
}

TEST_F(StubGeneratorTest, interfaceClassesListOnlyTheirOwnMethods) {
  const auto stubs = stubsOf(
      "interface Base @0xf0000000000000e3 { ping @0 (); }\n"
      "interface Derived @0xf0000000000000e4 extends(Base) { pong @0 (x :UInt32, names :List(Text)) -> (); }");
  // Each parameter defaults to None, so a caller may leave out any of them. The inherited ping
  // must not show up between the id and pong, which this unbroken text proves.
  EXPECT_THAT(stubs, HasSubstr("\nclass DerivedClient(t.Protocol):\n"
                               "    capnp_id: t.ClassVar[builtins.int] = 0xF0000000000000E4\n"
                               "\n"
                               "    def pong(self, x: t.Optional[builtins.int] = None, "
                               "names: t.Optional[builtins.list[builtins.str]] = None) "
                               "-> t.Awaitable[vornak.comms.DynamicStruct]: ...\n"
                               "\n"
                               "    def close(self) -> None: ...\n"
                               "\n"
                               "    @staticmethod\n"
                               "    def get_schema() -> vornak.comms.InterfaceSchema:\n"
                               "        return get_schema_loader().get_interface_schema(DerivedClient.capnp_id)\n"));
  // The server class goes straight from the id to get_schema: pong gets no stub there.
  EXPECT_THAT(stubs, HasSubstr("\nclass DerivedServer(CapnpServer):\n"
                               "    capnp_id: t.ClassVar[builtins.int] = 0xF0000000000000E4\n"
                               "\n"
                               "    @staticmethod\n"
                               "    def get_schema() -> vornak.comms.InterfaceSchema:\n"
                               "        return get_schema_loader().get_interface_schema(DerivedServer.capnp_id)\n"));
  EXPECT_THAT(stubs, HasSubstr("    def ping(self) -> t.Awaitable[vornak.comms.DynamicStruct]: ...\n"));
  // Equal first and last positions mean exactly one occurrence: ping stands in Base's client class
  // and is repeated neither in Derived's classes nor in Base's server class.
  EXPECT_EQ(stubs.find("def ping"), stubs.rfind("def ping"));
}

TEST_F(StubGeneratorTest, constantsStandInClassBodiesOrInTheLastBlock) {
  // Module constants change to upper case with underscores, as maxValue to MAX_VALUE, while
  // constants inside a struct or interface keep their spelling.
  const auto stubs = stubsOf(
      "const maxValue :UInt32 = 5;\n"
      "const greeting :Text = \"hi\";\n"
      "const blob :Data = 0x\"01\";\n"
      "enum Color { red @0; green @1; }\n"
      "struct Limits { const maxSize :UInt32 = 3; const color :Color = green; }\n"
      "interface Service { const defaultColor :Color = red; }");
  // A number can be assigned in the class body. An enum constant is only annotated there, because
  // its value needs the Color class, and it is assigned in the last block.
  EXPECT_THAT(stubs, HasSubstr("    maxSize: builtins.int = 3  # uint32\n    color: Color\n"));
  // An interface gives two classes, so this one constant needs two assignments in the last block.
  EXPECT_THAT(stubs, HasSubstr("    defaultColor: Color\n"));
  // The last block, after every class: module constants and the enum values of scopes.
  EXPECT_THAT(stubs, testing::EndsWith("\n\n"
                                       "MAX_VALUE: builtins.int = 5  # uint32\n"
                                       "GREETING: builtins.str = \"hi\"\n"
                                       "Limits.color = t.cast(Color, Color.green)\n"
                                       "ServiceClient.defaultColor = t.cast(Color, Color.red)\n"
                                       "ServiceServer.defaultColor = t.cast(Color, Color.red)\n"));
  // A Data constant has no value text, so it is left out altogether.
  EXPECT_THAT(stubs, Not(HasSubstr("BLOB")));
}

TEST_F(StubGeneratorTest, membersNamedByPythonKeywordsAreKeptOutOfPythonSyntax) {
  const auto stubs = stubsOf(
      "struct None { from @0 :UInt32; const is :UInt32 = 7; }\n"
      "enum Mode { on @0; in @1; }\n"
      "interface Mailer { send @0 (from :Text, self :Text, to :Text); global @1 (); }");
  // A class has to be bound to some name, so a keyword gets an underscore appended instead of
  // being commented out.
  EXPECT_THAT(stubs, HasSubstr("\nclass None_(vornak.comms.DynamicStruct):\n"));
  EXPECT_THAT(stubs, HasSubstr("    # is: builtins.int = 7  # uint32\n    # from: builtins.int  # uint32\n"));
  EXPECT_THAT(stubs, HasSubstr("    on = 0\n    # in = 1\n"));
  // The keyword from cannot be a parameter name, and self would repeat the receiver. Both fall to
  // the catch-all, while to keeps its own parameter.
  EXPECT_THAT(stubs, HasSubstr("    def send(self, to: t.Optional[builtins.str] = None, **keyword_args: t.Any) "
                               "-> t.Awaitable[vornak.comms.DynamicStruct]: ...\n"));
  EXPECT_THAT(stubs, HasSubstr("    # def global(self) -> t.Awaitable[vornak.comms.DynamicStruct]: ...\n"));
  // Only the constant and the enumerant have values to set; the field from and the method global
  // stay mere comments.
  EXPECT_THAT(stubs, testing::EndsWith("\nsetattr(None_, \"is\", 7)\nsetattr(Mode, \"in\", 1)\n"));
}

// An interface whose only method has the given name; its parameter struct is not in the list.
void addInterfaceWithMethod(capnp::List<capnp::schema::Node>::Builder nodes, const char* methodName) {
  // The list must already hold at least one node; the builder writes straight into the caller's
  // message.
  auto node = nodes[0];
  node.setId(0xf0000000000000e5);
  // The class name comes from the part after the colon, hence Mailbox in the expected texts.
  node.setDisplayName("s.capnp:Mailbox");
  auto method = node.initInterface().initMethods(1)[0];
  method.setName(methodName);
  // No node in the list has this id, so looking up the parameter struct finds nothing.
  method.setParamStructType(0x1234);
}

TEST(StubGeneratorClashTest, methodNamedLikeAClientMethodFailsTheGeneration) {
  for (const auto* name : {"close", "get_schema"}) {
    SCOPED_TRACE(name);
    // Declared inside the loop so that each name starts from a fresh message, which must outlive
    // the node list that points into it.
    capnp::MallocMessageBuilder message;
    auto nodes = message.initRoot<capnp::schema::CodeGeneratorRequest>().initNodes(1);
    addInterfaceWithMethod(nodes, name);
    try {
      // Empty places are enough, since the expected error names the interface and not its position
      // in a source file.
      generateStubString(nodes.asReader(), SourcePlaces());
      // Records the failure without leaving the test, so the second name is still tried.
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()),
                fmt::format("Cannot generate python class for interface Mailbox. The interface has a method name "
                            "'{}', which clashes with a method from the DynamicClient class.",
                            name));
      EXPECT_EQ(e.code().value(), QN_ERROR_GENERAL);
      // The number alone does not identify an error; the category says which set of codes it
      // belongs to.
      EXPECT_STREQ(e.code().category().name(), "qn:api");
    }
  }
}

// An unknown parameter struct is no error: the method is written as if it had no parameters.
TEST(StubGeneratorClashTest, methodWhoseParameterStructIsMissingTakesOnlySelf) {
  capnp::MallocMessageBuilder message;
  auto nodes = message.initRoot<capnp::schema::CodeGeneratorRequest>().initNodes(1);
  addInterfaceWithMethod(nodes, "fetch");
  EXPECT_THAT(generateStubString(nodes.asReader(), SourcePlaces()),
              HasSubstr("    def fetch(self) -> t.Awaitable[vornak.comms.DynamicStruct]: ...\n"));
}

}  // namespace
}  // namespace vornak::python::detail
