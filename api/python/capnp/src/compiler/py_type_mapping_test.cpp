/*
 * Builds small schema messages by hand, passes their readers to the type-mapping functions and
 * compares the returned Python text, so no .capnp source or schema compiler is involved. A shared
 * fixture owns the node list in which type ids are looked up, plus scratch messages for the type
 * and value under test. The mapping and literal tests walk tables of cases and start each case
 * from a fresh root, so cases stay independent of their order. The field and nested-constant tests
 * build their nodes in a message of their own and use the fixture only for lookups.
 */
#include "api/python/capnp/src/compiler/py_type_mapping.h"

#include <capnp/message.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace vornak::python::detail {
namespace {

using capnp::schema::Type;
using capnp::schema::Value;

constexpr std::uint64_t colorId = 0x10;
constexpr std::uint64_t innerId = 0x20;
constexpr std::uint64_t groupId = 0x30;
// No node in the fixture's list has this id, yet the cases expect "builtins.complex", so the
// struct has to be recognised by its id alone and not by a node's name.
constexpr std::uint64_t complexId = 0xaaf1afaf97b4b157;
// Must stay out of the node list: the cases using it cover lookups that find nothing.
constexpr std::uint64_t missingId = 0x99;

// A node list with an enum Color {red, from}, a struct Outer.Inner and a group Outer.grp.
class TypeMappingTest : public testing::Test {
 protected:
  // The display names follow the "file:Outer.Inner" form, and class names come from them: the part
  // up to the colon is dropped and the rest joined, so "s.capnp:Outer.Inner" gives "OuterInner"
  // and "s.capnp:Outer.grp" gives "OuterGrp".
  TypeMappingTest() {
    auto list = nodeMessage->initRoot<capnp::schema::CodeGeneratorRequest>().initNodes(3);
    list[0].setId(colorId);
    list[0].setDisplayName("s.capnp:Color");
    auto enumerants = list[0].initEnum().initEnumerants(2);
    enumerants[0].setName("red");
    // A Python keyword on purpose: "Color.from" would be a syntax error, so this enumerant needs a
    // different expression from "red". The order matters too, as enum values refer to enumerants
    // by position: 0 is "red", 1 is "from".
    enumerants[1].setName("from");
    list[1].setId(innerId);
    list[1].setDisplayName("s.capnp:Outer.Inner");
    list[1].initStruct();
    list[2].setId(groupId);
    list[2].setDisplayName("s.capnp:Outer.grp");
    list[2].initStruct().setIsGroup(true);
  }

  // The reader points into `nodeMessage`, so it is usable only while the fixture lives.
  NodeList nodes() { return nodeMessage->getRoot<capnp::schema::CodeGeneratorRequest>().asReader().getNodes(); }

  // Each call replaces the root of `typeMessage`, so a reader from an earlier call must not be
  // used after the next one.
  Type::Reader makeType(const std::function<void(Type::Builder)>& build) {
    auto type = typeMessage->initRoot<Type>();
    build(type);
    return type.asReader();
  }

  // Behind pointers: a builder's destructor may throw, which a test fixture's may not.
  std::unique_ptr<capnp::MallocMessageBuilder> nodeMessage = std::make_unique<capnp::MallocMessageBuilder>();
  // Type and value have separate messages because a message has a single root and the constant
  // cases fill both at once. Resetting them also leaves the node list untouched.
  std::unique_ptr<capnp::MallocMessageBuilder> typeMessage = std::make_unique<capnp::MallocMessageBuilder>();
  std::unique_ptr<capnp::MallocMessageBuilder> valueMessage = std::make_unique<capnp::MallocMessageBuilder>();
};

// An empty `comment` is an expectation too: it demands that no Cap'n Proto type name is given, as
// for Bool, where the Python type already says everything.
struct TypeCase {
  const char* name;
  std::function<void(Type::Builder)> build;
  std::string pythonType;
  std::optional<std::string> comment;
};

TEST_F(TypeMappingTest, capnpTypesMapToPythonAnnotations) {
  // For lists, annotation and comment are wrapped in step: Float32 gives "builtins.float" with
  // "float32", and two list levels turn these into "builtins.list[builtins.list[builtins.float]]"
  // with "list[list[float32]]". An element without a comment leaves the list without one. A struct
  // id that is not found gives an empty annotation, since the empty node has no name, whereas an
  // interface gives "t.Any" even with an unknown id.
  const std::vector<TypeCase> cases{
      {"Bool", [](Type::Builder t) { t.setBool(); }, "builtins.bool", std::nullopt},
      {"Int8", [](Type::Builder t) { t.setInt8(); }, "builtins.int", "int8"},
      {"Int16", [](Type::Builder t) { t.setInt16(); }, "builtins.int", "int16"},
      {"Int32", [](Type::Builder t) { t.setInt32(); }, "builtins.int", "int32"},
      {"Int64", [](Type::Builder t) { t.setInt64(); }, "builtins.int", "int64"},
      {"UInt8", [](Type::Builder t) { t.setUint8(); }, "builtins.int", "uint8"},
      {"UInt16", [](Type::Builder t) { t.setUint16(); }, "builtins.int", "uint16"},
      {"UInt32", [](Type::Builder t) { t.setUint32(); }, "builtins.int", "uint32"},
      {"UInt64", [](Type::Builder t) { t.setUint64(); }, "builtins.int", "uint64"},
      {"Float32", [](Type::Builder t) { t.setFloat32(); }, "builtins.float", "float32"},
      {"Float64", [](Type::Builder t) { t.setFloat64(); }, "builtins.float", "float64"},
      {"Text", [](Type::Builder t) { t.setText(); }, "builtins.str", std::nullopt},
      {"Data", [](Type::Builder t) { t.setData(); }, "builtins.bytes", std::nullopt},
      {"List(Text)", [](Type::Builder t) { t.initList().initElementType().setText(); }, "builtins.list[builtins.str]",
       std::nullopt},
      {"List(UInt16)", [](Type::Builder t) { t.initList().initElementType().setUint16(); },
       "builtins.list[builtins.int]", "list[uint16]"},
      {"List(List(Float32))", [](Type::Builder t) { t.initList().initElementType().initList().initElementType().setFloat32(); },
       "builtins.list[builtins.list[builtins.float]]", "list[list[float32]]"},
      {"enum", [](Type::Builder t) { t.initEnum().setTypeId(colorId); }, "Color", std::nullopt},
      {"struct", [](Type::Builder t) { t.initStruct().setTypeId(innerId); }, "OuterInner", std::nullopt},
      {"Complex", [](Type::Builder t) { t.initStruct().setTypeId(complexId); }, "builtins.complex", std::nullopt},
      {"List(Complex)", [](Type::Builder t) { t.initList().initElementType().initStruct().setTypeId(complexId); },
       "builtins.list[builtins.complex]", std::nullopt},
      {"unknown struct", [](Type::Builder t) { t.initStruct().setTypeId(missingId); }, "", std::nullopt},
      {"Void", [](Type::Builder t) { t.setVoid(); }, "t.Any", std::nullopt},
      {"interface", [](Type::Builder t) { t.initInterface().setTypeId(missingId); }, "t.Any", std::nullopt},
      {"AnyPointer", [](Type::Builder t) { t.initAnyPointer(); }, "t.Any", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info = mapPythonType(makeType(c.build), nodes());
    EXPECT_EQ(info.pythonType, c.pythonType);
    EXPECT_EQ(info.comment, c.comment);
  }
}

TEST_F(TypeMappingTest, fieldsAreDescribedByNameAndType) {
  capnp::MallocMessageBuilder message;
  auto fields = message.initRoot<capnp::schema::Node>().initStruct().initFields(2);
  fields[0].setName("count");
  fields[0].initSlot().initType().setUint32();
  fields[1].setName("grp");
  // A group field has no slot and hence no type of its own; its annotation comes from the node
  // that this id names.
  fields[1].initGroup().setTypeId(groupId);

  const auto count = parseSingleField(fields[0].asReader(), nodes());
  EXPECT_EQ(count.name, "count");
  EXPECT_EQ(count.pythonType, "builtins.int");
  EXPECT_EQ(count.comment, "uint32");

  const auto group = parseSingleField(fields[1].asReader(), nodes());
  EXPECT_EQ(group.name, "grp");
  EXPECT_EQ(group.pythonType, "OuterGrp");
  EXPECT_EQ(group.comment, std::nullopt);
}

// `build` receives the type as well because an enum value is only a number, and the type tells
// which enum it indexes. Other cases leave the type at its default. An empty `literal` means that
// no expression may be returned.
struct ValueCase {
  const char* name;
  std::function<void(Value::Builder, Type::Builder)> build;
  std::optional<std::string> literal;
};

TEST_F(TypeMappingTest, constantValuesBecomePythonLiterals) {
  // The Float32 case shows the value widened to double before printing, hence 0.10000000149011612
  // and not 0.1. Color has enumerants 0 and 1, so 2 is the first number beyond it and must give no
  // literal rather than a wrong name.
  const std::vector<ValueCase> cases{
      {"true", [](Value::Builder v, Type::Builder) { v.setBool(true); }, "True"},
      {"false", [](Value::Builder v, Type::Builder) { v.setBool(false); }, "False"},
      {"Int8 -1", [](Value::Builder v, Type::Builder) { v.setInt8(-1); }, "-1"},
      {"Int64 min", [](Value::Builder v, Type::Builder) { v.setInt64(std::numeric_limits<int64_t>::min()); },
       "-9223372036854775808"},
      {"UInt8 255", [](Value::Builder v, Type::Builder) { v.setUint8(255); }, "255"},
      {"UInt64 max", [](Value::Builder v, Type::Builder) { v.setUint64(std::numeric_limits<uint64_t>::max()); },
       "18446744073709551615"},
      {"Float64 3", [](Value::Builder v, Type::Builder) { v.setFloat64(3); }, "3.0"},
      {"Float32 0.1", [](Value::Builder v, Type::Builder) { v.setFloat32(0.1f); }, "0.10000000149011612"},
      {"Text", [](Value::Builder v, Type::Builder) { v.setText("say \"hi\"\\\n\x01"); },
       R"("say \"hi\"\\\n\x01")"},
      {"enum", [](Value::Builder v, Type::Builder t) { v.setEnum(0); t.initEnum().setTypeId(colorId); },
       "t.cast(Color, Color.red)"},
      {"enum named by a keyword", [](Value::Builder v, Type::Builder t) { v.setEnum(1); t.initEnum().setTypeId(colorId); },
       "t.cast(Color, getattr(Color, \"from\"))"},
      {"enumerant beyond the enum", [](Value::Builder v, Type::Builder t) { v.setEnum(2); t.initEnum().setTypeId(colorId); },
       std::nullopt},
      {"enum of an unknown node", [](Value::Builder v, Type::Builder t) { v.setEnum(0); t.initEnum().setTypeId(missingId); },
       std::nullopt},
      {"Void", [](Value::Builder v, Type::Builder) { v.setVoid(); }, std::nullopt},
      {"Data", [](Value::Builder v, Type::Builder) { v.setData(capnp::Data::Reader()); }, std::nullopt},
      {"list", [](Value::Builder v, Type::Builder) { v.initList(); }, std::nullopt},
      {"struct", [](Value::Builder v, Type::Builder) { v.initStruct(); }, std::nullopt},
      {"interface", [](Value::Builder v, Type::Builder) { v.setInterface(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both roots are made anew for each case; otherwise a case that sets no type would still see
    // the enum type of the one before.
    auto value = valueMessage->initRoot<Value>();
    auto type = typeMessage->initRoot<Type>();
    c.build(value, type);
    EXPECT_EQ(formatConstValue(value.asReader(), type.asReader(), nodes()), c.literal);
  }
}

TEST(PythonFloatLiteralTest, doublesBecomeShortestRoundTripLiterals) {
  // Expectations are compared as text, which tells -0.0 from 0.0 and allows NaN to be checked,
  // neither of which comparing doubles would do. 3.0 prints shortest as "3" and so gains ".0",
  // while "1e+20" already reads as a float and stays as it is. The sign of a NaN is dropped.
  const std::vector<std::pair<double, std::string>> cases{
      {3.0, "3.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {1e20, "1e+20"},
      {1e-7, "1e-07"},
      {123456789.0, "123456789.0"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::numeric_limits<double>::infinity(), "float(\"inf\")"},
      {-std::numeric_limits<double>::infinity(), "float(\"-inf\")"},
      {std::numeric_limits<double>::quiet_NaN(), "float(\"nan\")"},
      {-std::numeric_limits<double>::quiet_NaN(), "float(\"nan\")"},
  };
  for (const auto& [value, literal] : cases) {
    EXPECT_EQ(pythonFloatLiteral(value), literal) << value;
  }
}

TEST_F(TypeMappingTest, nestedConstantKeepsItsOwnNameAndMarksEnumValues) {
  capnp::MallocMessageBuilder message;
  auto node = message.initRoot<capnp::schema::Node>();
  node.setDisplayName("s.capnp:Outer.maxSize");
  // The prefix is 14 bytes long, so the name starts at offset 14 and reads "maxSize".
  node.setDisplayNamePrefixLength(std::string_view("s.capnp:Outer.").size());
  auto constant = node.initConst();
  constant.initType().setUint32();
  constant.initValue().setUint32(7);

  auto info = buildNestedConst(node.asReader(), nodes());
  // An assertion that ends the test, since the lines below dereference the optional.
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "maxSize");
  EXPECT_EQ(info->pythonType, "builtins.int");
  EXPECT_EQ(info->value, "7");
  EXPECT_FALSE(info->isEnumValue);
  EXPECT_EQ(info->comment, "uint32");

  // Type and value are replaced together on the same node: the number 0 means "red" only through
  // the enum that the type names.
  constant.initType().initEnum().setTypeId(colorId);
  constant.initValue().setEnum(0);
  info = buildNestedConst(node.asReader(), nodes());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pythonType, "Color");
  EXPECT_TRUE(info->isEnumValue);

  // Data has an annotation but no literal, and without a value text the whole constant is left
  // out.
  constant.initType().setData();
  constant.initValue().setData(capnp::Data::Reader());
  EXPECT_FALSE(buildNestedConst(node.asReader(), nodes()));
}

TEST_F(TypeMappingTest, nestedConstantWithPrefixLongerThanItsNameIsRefused) {
  capnp::MallocMessageBuilder message;
  auto node = message.initRoot<capnp::schema::Node>();
  node.setDisplayName("short");
  // The prefix of 40 goes past the 5 bytes of "short". The Bool value below does have a literal,
  // so the missing-value result cannot hide the exception.
  node.setDisplayNamePrefixLength(40);
  auto constant = node.initConst();
  constant.initType().setBool();
  constant.initValue().setBool(true);
  EXPECT_THROW(buildNestedConst(node.asReader(), nodes()), std::out_of_range);
}

}  // namespace
}  // namespace vornak::python::detail
