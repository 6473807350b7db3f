#pragma once

// The root types that the message fuzzers read input as: the structs of the value tests' schema,
// which between them hold every field type, generic results, a capability, recursion and groups.

#include "values.capnp.h"

#include <capnp/dynamic.h>
#include <capnp/schema-loader.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vornak::fuzz {

struct ValueRoots {
  // Shared like the Python layer shares a loaded schema: messages keep it alive.
  std::shared_ptr<capnp::SchemaLoader> loader = std::make_shared<capnp::SchemaLoader>();

  ValueRoots() {
    loader->loadCompiledTypeAndDependencies<Sample>();
    loader->loadCompiledTypeAndDependencies<Node>();
    loader->loadCompiledTypeAndDependencies<TextResult>();
    loader->loadCompiledTypeAndDependencies<ComplexResult>();
    loader->loadCompiledTypeAndDependencies<ResultWithExtra>();
    loader->loadCompiledTypeAndDependencies<Holder>();
    loader->loadCompiledTypeAndDependencies<Layouts>();
    loader->loadCompiledTypeAndDependencies<InGroups>();
  }

  // The root type named by `selector`.
  capnp::StructSchema pick(std::uint8_t selector) const {
    static constexpr std::uint64_t ids[] = {
        capnp::typeId<Sample>(),          capnp::typeId<Node>(),   capnp::typeId<TextResult>(),
        capnp::typeId<ComplexResult>(),   capnp::typeId<Holder>(), capnp::typeId<Layouts>(),
        capnp::typeId<ResultWithExtra>(), capnp::typeId<InGroups>(),
    };
    return loader->get(ids[selector % std::size(ids)]).asStruct();
  }

  static const ValueRoots& instance() {
    static const ValueRoots roots;
    return roots;
  }
};

// Whether `value` holds at most `budget` values, counted through every struct and list. Showing a
// message as JSON costs memory per value, about a kilobyte each in the codec's tree; within the
// reader's default limits a few packed bytes can stand for millions of values (elements of size
// zero, runs of zero words), so the fuzzers show only messages below this budget.
inline bool fewValues(capnp::DynamicValue::Reader value, std::size_t& budget) {
  if (budget == 0) {
    return false;
  }
  --budget;
  switch (value.getType()) {
    case capnp::DynamicValue::STRUCT: {
      const auto fields = value.as<capnp::DynamicStruct>();
      for (const auto field : fields.getSchema().getFields()) {
        if (fields.has(field) && !fewValues(fields.get(field), budget)) {
          return false;
        }
      }
      return true;
    }
    case capnp::DynamicValue::LIST:
      for (const auto element : value.as<capnp::DynamicList>()) {
        if (!fewValues(element, budget)) {
          return false;
        }
      }
      return true;
    default:
      return true;
  }
}

inline constexpr std::size_t jsonValueBudget = 100000;

}  // namespace vornak::fuzz
