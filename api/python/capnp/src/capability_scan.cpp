/*
 * Searches for capabilities in two ways: over a schema, to learn whether a type could hold one,
 * and over the pointers of a message, to learn whether a value does. The write checks join the
 * two: a field or element is ruled out by its type where possible, and its pointers are followed
 * otherwise. The pointer search recurses between pointers, struct pointer sections and list
 * elements and stops at the first capability. Structs reached through a field are searched by
 * pointers alone, while groups are walked field by field, because they share their struct's
 * pointer section.
 */
#include "api/python/capnp/src/capability_scan.h"

#include "api/python/capnp/src/python_capnp_errc.h"
#include "api/python/capnp/src/schema_loader.h"
#include "core/exception.h"

#include <capnp/any.h>
#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace vornak::python {
namespace {

// Whether a value of `type` may hold a capability; `seen` holds the structs already walked, which
// ends the walk of recursive types.
bool typeMayHoldCapabilities(const capnp::Type& type, std::vector<capnp::StructSchema>& seen) {
  switch (type.which()) {
    case capnp::schema::Type::INTERFACE:
    case capnp::schema::Type::ANY_POINTER:
      return true;
    case capnp::schema::Type::LIST:
      return typeMayHoldCapabilities(type.asList().getElementType(), seen);
    case capnp::schema::Type::STRUCT: {
      const auto structType = type.asStruct();
      // False here means "nothing new", not a verdict on the struct: its fields are being walked
      // further up or were walked without a find. With `struct Node { next :Node; cap :Echo; }`,
      // `next` gives false and the outer walk still reaches `cap` and gives true.
      if (std::find(seen.begin(), seen.end(), structType) != seen.end()) {
        return false;
      }
      seen.push_back(structType);
      for (const auto field : structType.getFields()) {
        if (typeMayHoldCapabilities(field.getType(), seen)) {
          return true;
        }
      }
      return false;
    }
    default:
      return false;
  }
}

bool typeMayHoldCapabilities(const capnp::Type& type) {
  std::vector<capnp::StructSchema> seen;
  return typeMayHoldCapabilities(type, seen);
}

bool structHoldsCapabilityPointer(capnp::AnyStruct::Reader value) {
  for (const auto pointer : value.getPointerSection()) {
    if (holdsCapabilityPointer(pointer)) {
      return true;
    }
  }
  return false;
}

// Only lists of pointers and of structs have pointers in their elements.
bool elementsHavePointers(capnp::AnyList::Reader list) {
  const auto size = list.getElementSize();
  return size == capnp::ElementSize::POINTER || size == capnp::ElementSize::INLINE_COMPOSITE;
}

bool elementHoldsCapabilityPointer(capnp::AnyList::Reader list, unsigned index) {
  switch (list.getElementSize()) {
    case capnp::ElementSize::POINTER:
      return holdsCapabilityPointer(list.as<capnp::List<capnp::AnyPointer>>()[index]);
    case capnp::ElementSize::INLINE_COMPOSITE:
      return structHoldsCapabilityPointer(list.as<capnp::List<capnp::AnyStruct>>()[index]);
    default:
      return false;
  }
}

bool fieldHoldsCapability(capnp::DynamicStruct::Reader holder, capnp::StructSchema::Field field);

// Every field of `value` that is present: the non-union ones and the active union member.
bool groupHoldsCapability(capnp::DynamicStruct::Reader value) {
  for (const auto field : value.getSchema().getNonUnionFields()) {
    if (fieldHoldsCapability(value, field)) {
      return true;
    }
  }
  // Null when the struct has no union, or when the active member is one that this schema does not
  // know.
  KJ_IF_MAYBE (member, value.which()) {
    return fieldHoldsCapability(value, *member);
  }
  return false;
}

bool fieldHoldsCapability(capnp::DynamicStruct::Reader holder, capnp::StructSchema::Field field) {
  // Also false for a union member that is not the active one.
  if (!holder.has(field, capnp::HasMode::NON_NULL)) {
    return false;
  }
  const auto proto = field.getProto();
  if (proto.isGroup()) {
    return groupHoldsCapability(holder.get(field).as<capnp::DynamicStruct>());
  }
  const auto type = field.getType();
  if (type.isInterface()) {
    return true;
  }
  // Besides sparing the search, this keeps data fields away from the lookup below: a slot offset
  // counts pointers only for pointer fields. A UInt32 at offset 1 would otherwise be taken for
  // pointer 1.
  if (!typeMayHoldCapabilities(type)) {
    return false;
  }
  // The reader of a group is that of its struct, whose pointer section holds the group's fields.
  const auto pointers = capnp::AnyStruct::Reader(holder).getPointerSection();
  const auto offset = proto.getSlot().getOffset();
  return offset < pointers.size() && holdsCapabilityPointer(pointers[offset]);
}

[[noreturn]] void raiseCapabilityReplaced(std::string_view place) {
  throwError(PythonCapnpErrc::BadRequest, "{} holds a capability, which cannot be replaced from Python.",
             place);
  __builtin_unreachable();  // throwError never returns; clang cannot see it through the constructor
}

void raiseIfHeld(capnp::DynamicStruct::Reader holder, capnp::StructSchema::Field field) {
  if (fieldHoldsCapability(holder, field)) {
    raiseCapabilityReplaced(fmt::format("Field \"{}\"", nameOf(field.getProto().getName())));
  }
}

}  // namespace

bool holdsCapabilityPointer(capnp::AnyPointer::Reader pointer) {
  switch (pointer.getPointerType()) {
    case capnp::PointerType::CAPABILITY:
      return true;
    case capnp::PointerType::STRUCT:
      return structHoldsCapabilityPointer(pointer.getAs<capnp::AnyStruct>());
    case capnp::PointerType::LIST: {
      const auto list = pointer.getAs<capnp::AnyList>();
      // Leaves out numbers and text without visiting their elements.
      if (!elementsHavePointers(list)) {
        return false;
      }
      for (unsigned i = 0; i < list.size(); ++i) {
        if (elementHoldsCapabilityPointer(list, i)) {
          return true;
        }
      }
      return false;
    }
    // A null pointer ends up here: it leads to nothing.
    default:
      return false;
  }
}

void checkNoCapabilityReplaced(capnp::DynamicStruct::Reader holder, capnp::StructSchema::Field field) {
  raiseIfHeld(holder, field);
  // Writing one union member discards the active one. If `a` holds a capability and `b` is
  // written, the check of `b` finds nothing, as it is inactive, and the error names `a`.
  if (field.getProto().getDiscriminantValue() != capnp::schema::Field::NO_DISCRIMINANT) {
    KJ_IF_MAYBE (member, holder.which()) {
      if (*member != field) {
        raiseIfHeld(holder, *member);
      }
    }
  }
}

void checkNoCapabilityReplaced(capnp::DynamicList::Reader holder, unsigned index) {
  if (!typeMayHoldCapabilities(holder.getSchema().getElementType())) {
    return;
  }
  if (elementHoldsCapabilityPointer(holder, index)) {
    raiseCapabilityReplaced(fmt::format("List element {}", index));
  }
}

bool CapabilityScan::mayHoldCapabilities(capnp::StructSchema schema) {
  for (const auto& [type, may] : known) {
    if (type == schema) {
      return may;
    }
  }
  const bool may = typeMayHoldCapabilities(capnp::Type(schema));
  // Remembers the struct asked about but none met on the way, since a false for those may just
  // mean that they were already seen.
  known.emplace_back(schema, may);
  return may;
}

}  // namespace vornak::python
