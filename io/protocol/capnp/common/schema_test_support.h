#pragma once

// Test helpers that render compiled schema nodes as short, stable text, so that schema tests can
// state ids, field lists, defaults and layouts as tables. Header-only: used by the test binary only.

#include <capnp/dynamic.h>
#include <capnp/message.h>
#include <capnp/schema.h>
#include <gtest/gtest.h>
#include <kj/string.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vornak::schema_test {

// The node's name after "file.capnp:", e.g. "HelloMsg.Kind".
inline std::string scopedName(const capnp::Schema& schema) {
  std::string display = schema.getProto().getDisplayName().cStr();
  auto colon = display.find(':');
  return colon == std::string::npos ? display : display.substr(colon + 1);
}

inline std::string typeText(capnp::Type type);

// "(A, B)" for a generic struct, from the brand it is bound with; empty otherwise.
inline std::string brandText(const capnp::StructSchema& schema) {
  auto proto = schema.getProto();
  if (!proto.getIsGeneric()) {
    return {};
  }
  auto args = schema.getBrandArgumentsAtScope(proto.getId());
  std::string text = "(";
  for (uint32_t i = 0; i < args.size(); ++i) {
    text += (i == 0 ? "" : ", ") + typeText(args[i]);
  }
  return text + ")";
}

inline std::string typeText(capnp::Type type) {
  using capnp::schema::Type;
  // Indexed by the type's number, Void (0) to Data (13).
  static constexpr const char* builtin[] = {"Void",    "Bool",    "Int8",   "Int16",  "Int32",
                                            "Int64",   "UInt8",   "UInt16", "UInt32", "UInt64",
                                            "Float32", "Float64", "Text",   "Data"};
  switch (type.which()) {
    case Type::LIST:
      return "List(" + typeText(type.asList().getElementType()) + ")";
    case Type::ENUM:
      return scopedName(type.asEnum());
    case Type::STRUCT:
      return scopedName(type.asStruct()) + brandText(type.asStruct());
    case Type::INTERFACE:
      return scopedName(type.asInterface());
    case Type::ANY_POINTER:
      return "AnyPointer";
    default:
      return builtin[type.which()];
  }
}

// Renders the fields of `schema` in declaration order, as "name@ordinal:Type", with "=default" for
// an explicit default, "name:group{...}" for a group, and the members of its union last, in
// discriminant order, inside "union{...}". `defaults` is a reader of a struct never written to.
inline std::string fieldsText(const capnp::StructSchema& schema, capnp::DynamicStruct::Reader defaults,
                              const capnp::StructSchema& owner) {
  std::vector<std::string> plain;
  std::vector<std::pair<uint16_t, std::string>> members;
  for (auto field : schema.getFields()) {
    auto proto = field.getProto();
    std::string text;
    if (proto.isGroup()) {
      text = std::string(proto.getName().cStr()) + ":group{" +
             fieldsText(field.getType().asStruct(), defaults.get(field).as<capnp::DynamicStruct>(), owner) +
             "}";
    } else {
      // A generic struct read through its default brand shows its parameters as AnyPointer; the node
      // still names them.
      auto declared = proto.getSlot().getType();
      std::string type =
          declared.isAnyPointer() && declared.getAnyPointer().isParameter()
              ? owner.getProto()
                    .getParameters()[declared.getAnyPointer().getParameter().getParameterIndex()]
                    .getName()
                    .cStr()
              : typeText(field.getType());
      text = kj::str(proto.getName(), "@", proto.getOrdinal().getExplicit(), ":").cStr() + type;
      if (proto.getSlot().getHadExplicitDefault()) {
        text += kj::str("=", defaults.get(field)).cStr();
      }
    }
    if (proto.getDiscriminantValue() == capnp::schema::Field::NO_DISCRIMINANT) {
      plain.push_back(std::move(text));
    } else {
      members.emplace_back(proto.getDiscriminantValue(), std::move(text));
    }
  }
  std::sort(members.begin(), members.end());
  std::string result;
  auto append = [&result](const std::string& part) { result += (result.empty() ? "" : " ") + part; };
  for (const auto& text : plain) {
    append(text);
  }
  if (!members.empty()) {
    std::string un = "union{";
    for (size_t i = 0; i < members.size(); ++i) {
      un += (i == 0 ? "" : " ") + members[i].second;
    }
    append(un + "}");
  }
  return result;
}

inline std::string fieldsText(const capnp::StructSchema& schema) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<capnp::DynamicStruct>(schema);
  return fieldsText(schema, root.asReader(), schema);
}

// The id of the node nested in `scope` under `name`, or 0.
inline uint64_t nestedNodeId(const capnp::Schema& scope, kj::StringPtr name) {
  for (auto nested : scope.getProto().getNestedNodes()) {
    if (nested.getName() == name) {
      return nested.getId();
    }
  }
  return 0;
}

// The enumerants in ordinal order, separated by blanks.
inline std::string enumerantsText(const capnp::EnumSchema& schema) {
  std::string text;
  for (auto enumerant : schema.getEnumerants()) {
    text += (text.empty() ? "" : " ") + std::string(enumerant.getProto().getName().cStr());
  }
  return text;
}

// The bit offset of a data field from the start of the data section (Cap'n Proto counts slot
// offsets in units of the field's own size).
inline uint32_t dataBitOffset(const capnp::StructSchema& schema, kj::StringPtr field) {
  auto f = schema.getFieldByName(field);
  uint32_t bits = 0;
  switch (f.getType().which()) {
    case capnp::schema::Type::BOOL:
      bits = 1;
      break;
    case capnp::schema::Type::INT8:
    case capnp::schema::Type::UINT8:
      bits = 8;
      break;
    case capnp::schema::Type::INT16:
    case capnp::schema::Type::UINT16:
    case capnp::schema::Type::ENUM:
      bits = 16;
      break;
    case capnp::schema::Type::INT32:
    case capnp::schema::Type::UINT32:
    case capnp::schema::Type::FLOAT32:
      bits = 32;
      break;
    case capnp::schema::Type::INT64:
    case capnp::schema::Type::UINT64:
    case capnp::schema::Type::FLOAT64:
      bits = 64;
      break;
    default:
      KJ_FAIL_ASSERT("not a data field", field);
  }
  return f.getProto().getSlot().getOffset() * bits;
}

// The pointer index of a pointer field.
inline uint32_t pointerIndex(const capnp::StructSchema& schema, kj::StringPtr field) {
  auto f = schema.getFieldByName(field);
  KJ_ASSERT(f.getType().isList() || f.getType().isStruct() || f.getType().isText() || f.getType().isData() ||
                f.getType().isInterface() || f.getType().isAnyPointer(),
            "not a pointer field", field);
  return f.getProto().getSlot().getOffset();
}

// One method of an interface as agreed: ordinal, name, place in the declaration order, and the id,
// layout (data words, pointers) and fields of its parameter and result structs.
struct MethodCase {
  uint16_t ordinal;
  std::string name;
  uint16_t codeOrder;
  uint64_t paramId;
  uint16_t paramData, paramPointers;
  std::string params;
  uint64_t resultId;
  uint16_t resultData, resultPointers;
  std::string results;
};

inline void expectStruct(const capnp::StructSchema& schema, uint64_t id, uint16_t dataWords,
                         uint16_t pointers, const std::string& fields) {
  auto proto = schema.getProto();
  EXPECT_EQ(proto.getId(), id) << proto.getDisplayName().cStr();
  EXPECT_EQ(proto.getStruct().getDataWordCount(), dataWords) << proto.getDisplayName().cStr();
  EXPECT_EQ(proto.getStruct().getPointerCount(), pointers) << proto.getDisplayName().cStr();
  EXPECT_EQ(fieldsText(schema), fields) << proto.getDisplayName().cStr();
}

// Checks that `schema` has exactly the methods of `cases`, listed in ordinal order.
inline void expectMethods(const capnp::InterfaceSchema& schema, const std::vector<MethodCase>& cases) {
  auto methods = schema.getMethods();
  ASSERT_EQ(methods.size(), cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.ordinal, methods.size());
    auto method = methods[c.ordinal];
    EXPECT_EQ(method.getProto().getName().cStr(), c.name);
    EXPECT_EQ(method.getProto().getCodeOrder(), c.codeOrder);
    expectStruct(method.getParamType(), c.paramId, c.paramData, c.paramPointers, c.params);
    expectStruct(method.getResultType(), c.resultId, c.resultData, c.resultPointers, c.results);
  }
}

}  // namespace vornak::schema_test
