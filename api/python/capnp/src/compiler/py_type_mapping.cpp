/*
 * Turns Cap'n Proto types and constant values into Python source text: a type expression, an
 * optional comment with the width that the Python type drops, and a value expression. Structs,
 * enums and groups are named by looking up their id in the request's node list, and list types
 * recurse into their element type. A constant combines both halves and is given up when its value
 * has no text. The functions keep no state between calls.
 */
#include "api/python/capnp/src/compiler/py_type_mapping.h"

#include "api/python/capnp/src/compiler/py_names.h"

#include <fmt/format.h>

#include <cmath>
#include <string_view>

namespace vornak::python::detail {
namespace {

using Type = capnp::schema::Type;
using Value = capnp::schema::Value;

// The common schema's complex number, which the value layer converts to Python's complex.
constexpr std::uint64_t complexStructId = 0xaaf1afaf97b4b157;

std::string classNameById(NodeList nodes, std::uint64_t id) { return classNameOf(findNode(nodes, id)); }

// Python's int has one type for all widths, so the width survives only in the comment.
CapnpTypeInfo integer(const char* capnpName) { return {"builtins.int", capnpName}; }

}  // namespace

std::string classNameOf(capnp::schema::Node::Reader node) {
  return convertDisplayName(std::string(node.getDisplayName().cStr(), node.getDisplayName().size()));
}

// Scans from the front, so the first node with the id wins. An unknown id gives a default reader
// with an empty display name instead of an error; callers have to allow for that.
capnp::schema::Node::Reader findNode(NodeList nodes, std::uint64_t id) {
  for (const auto node : nodes) {
    if (node.getId() == id) {
      return node;
    }
  }
  return {};
}

CapnpTypeInfo mapPythonType(Type::Reader type, NodeList nodes) {
  switch (type.which()) {
    case Type::BOOL: return {"builtins.bool", std::nullopt};
    case Type::INT8: return integer("int8");
    case Type::INT16: return integer("int16");
    case Type::INT32: return integer("int32");
    case Type::INT64: return integer("int64");
    case Type::UINT8: return integer("uint8");
    case Type::UINT16: return integer("uint16");
    case Type::UINT32: return integer("uint32");
    case Type::UINT64: return integer("uint64");
    case Type::FLOAT32: return {"builtins.float", "float32"};
    case Type::FLOAT64: return {"builtins.float", "float64"};
    case Type::TEXT: return {"builtins.str", std::nullopt};
    case Type::DATA: return {"builtins.bytes", std::nullopt};
    case Type::LIST: {
      // List(List(Int32)) gives builtins.list[builtins.list[builtins.int]] with the comment
      // list[list[int32]]. A list of Text has no comment, as its element has none.
      auto element = mapPythonType(type.getList().getElementType(), nodes);
      std::optional<std::string> comment;
      if (element.comment) {
        comment = fmt::format("list[{}]", *element.comment);
      }
      return {fmt::format("builtins.list[{}]", element.pythonType), std::move(comment)};
    }
    case Type::ENUM: return {classNameById(nodes, type.getEnum().getTypeId()), std::nullopt};
    case Type::STRUCT: {
      const auto id = type.getStruct().getTypeId();
      // Tested before the lookup, so the struct need not be in the node list.
      if (id == complexStructId) {
        return {"builtins.complex", std::nullopt};
      }
      return {classNameById(nodes, id), std::nullopt};
    }
    default: return {"t.Any", std::nullopt};  // Void, interfaces, AnyPointer, kinds of later versions
  }
}

FieldNameAndType parseSingleField(capnp::schema::Field::Reader field, NodeList nodes) {
  std::string name(field.getName().cStr(), field.getName().size());
  // A field is either a group or a slot, and only a slot has a type to map, so groups must leave
  // first.
  if (field.isGroup()) {
    return {std::move(name), classNameById(nodes, field.getGroup().getTypeId()), std::nullopt};
  }
  auto info = mapPythonType(field.getSlot().getType(), nodes);
  return {std::move(name), std::move(info.pythonType), std::move(info.comment)};
}

// The value's own kind picks the case; the type is read only for enums, where it must be the enum
// type that the value belongs to.
std::optional<std::string> formatConstValue(Value::Reader value, Type::Reader type, NodeList nodes) {
  switch (value.which()) {
    case Value::BOOL: return value.getBool() ? "True" : "False";
    // The fmt library prints signed and unsigned char as numbers, so 8-bit values need no cast.
    case Value::INT8: return fmt::format("{}", value.getInt8());
    case Value::INT16: return fmt::format("{}", value.getInt16());
    case Value::INT32: return fmt::format("{}", value.getInt32());
    case Value::INT64: return fmt::format("{}", value.getInt64());
    case Value::UINT8: return fmt::format("{}", value.getUint8());
    case Value::UINT16: return fmt::format("{}", value.getUint16());
    case Value::UINT32: return fmt::format("{}", value.getUint32());
    case Value::UINT64: return fmt::format("{}", value.getUint64());
    // Widening keeps the exact stored value, so a Float32 of 0.1 is written as
    // 0.10000000149011612.
    case Value::FLOAT32: return pythonFloatLiteral(static_cast<double>(value.getFloat32()));
    case Value::FLOAT64: return pythonFloatLiteral(value.getFloat64());
    case Value::TEXT: {
      const auto text = value.getText();
      // Passing the size keeps text after an embedded zero byte.
      return quotePythonText(std::string_view(text.cStr(), text.size()));
    }
    case Value::ENUM: {
      const auto enumNode = findNode(nodes, type.getEnum().getTypeId());
      // A missing enum stands in as an empty node: no enum part, so no enumerants.
      const auto enumerants =
          enumNode.isEnum() ? enumNode.getEnum().getEnumerants() : capnp::List<capnp::schema::Enumerant>::Reader();
      // The value is an index into the enumerants: with two of them, 2 is refused. A missing enum
      // has none, so each value is refused and the constant gets no text.
      if (value.getEnum() >= enumerants.size()) {
        return std::nullopt;
      }
      const auto className = classNameOf(enumNode);
      const auto enumerant = enumerants[value.getEnum()].getName();
      const std::string_view name(enumerant.cStr(), enumerant.size());
      if (isPythonKeyword(name)) {
        // Such an enumerant is no attribute that Python syntax can name.
        return fmt::format("t.cast({0}, getattr({0}, \"{1}\"))", className, name);
      }
      return fmt::format("t.cast({0}, {0}.{1})", className, name);
    }
    default: return std::nullopt;  // Void, Data, lists, structs, capabilities
  }
}

std::optional<NestedConstInfo> buildNestedConst(capnp::schema::Node::Reader constNode, NodeList nodes) {
  const auto constant = constNode.getConst();
  // Comes first because a constant without a value text is dropped whole, whatever its type.
  auto value = formatConstValue(constant.getValue(), constant.getType(), nodes);
  if (!value) {
    return std::nullopt;
  }
  auto type = mapPythonType(constant.getType(), nodes);
  const std::string displayName(constNode.getDisplayName().cStr(), constNode.getDisplayName().size());
  // The prefix length cuts off the file and scopes: 15 leaves maxSize of "s.capnp:Limits.maxSize".
  // It must not exceed the name's length, or substr throws.
  return NestedConstInfo{displayName.substr(constNode.getDisplayNamePrefixLength()), std::move(type.pythonType),
                         std::move(*value), constant.getValue().isEnum(), std::move(type.comment)};
}

std::string pythonFloatLiteral(double value) {
  // Python has no literal for NaN or infinity, and the suffix step below would turn their printed
  // forms into nan.0 and inf.0.
  if (std::isnan(value)) {
    return "float(\"nan\")";
  }
  if (std::isinf(value)) {
    return value > 0 ? "float(\"inf\")" : "float(\"-inf\")";
  }
  auto text = fmt::format("{}", value);
  // Without a point or exponent Python would read an int: 5 becomes 5.0, while 1e+30 is already a
  // float and stays.
  if (text.find_first_of(".eE") == std::string::npos) {
    text += ".0";
  }
  return text;
}

}  // namespace vornak::python::detail
