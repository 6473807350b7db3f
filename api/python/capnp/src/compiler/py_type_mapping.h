#pragma once
// Python type annotations and literals for the schema nodes of a code-generation request: the
// pieces from which the stub classes of a generated schema module are written.
//
// All functions are pure: they read the given readers (which must stay valid during the call) and
// return new strings; callable from any thread. A member that a reader cannot hold reads as its
// default, as Cap'n Proto readers do; errors of the readers on a malformed request pass through.

#include <capnp/schema.capnp.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vornak::python::detail {

using NodeList = capnp::List<capnp::schema::Node>::Reader;

// A Python annotation, and the Cap'n Proto type name where one Python type stands for several
// ("builtins.int" with "uint32").
struct CapnpTypeInfo {
  std::string pythonType;
  std::optional<std::string> comment;
};

// One struct field as a stub class shows it.
struct FieldNameAndType {
  std::string name;
  std::string pythonType;
  std::optional<std::string> comment;
};

// A constant declared inside a struct or interface.
struct NestedConstInfo {
  std::string name;  // as the schema declares it, not converted
  std::string pythonType;
  std::string value;  // a Python expression
  bool isEnumValue;   // an enum value needs its class, so it cannot stand in a class body
  std::optional<std::string> comment;
};

// The first node of `nodes` with the id, or an empty node (no name, no members) when none has it.
capnp::schema::Node::Reader findNode(NodeList nodes, std::uint64_t id);

// The Python class name of a node (`convertDisplayName` of its display name).
std::string classNameOf(capnp::schema::Node::Reader node);

// The annotation of a Cap'n Proto type: builtins.bool/int/float/str/bytes/complex, builtins.list[T],
// the class name of an enum or struct, or "t.Any" for Void, interfaces, AnyPointer and unknown kinds.
CapnpTypeInfo mapPythonType(capnp::schema::Type::Reader type, NodeList nodes);

// The field's name with the annotation of its type (a group: the group's class name).
FieldNameAndType parseSingleField(capnp::schema::Field::Reader field, NodeList nodes);

// The value as a Python expression; none for kinds that have no literal (Void, Data, lists,
// structs, capabilities) and for an enumerant number that the enum does not have. `type` is read
// only for enum values.
std::optional<std::string> formatConstValue(capnp::schema::Value::Reader value, capnp::schema::Type::Reader type,
                                            NodeList nodes);

// Everything about a constant of a struct or interface scope; none when it has no value text.
// Throws std::out_of_range when the display name is shorter than its recorded prefix.
std::optional<NestedConstInfo> buildNestedConst(capnp::schema::Node::Reader constNode, NodeList nodes);

// The shortest Python literal that reads back as `value`: "float("inf")", "float("-inf")",
// "float("nan")", or the shortest round-trip decimal, with ".0" added when it would read as an int.
std::string pythonFloatLiteral(double value);

}  // namespace vornak::python::detail
