#pragma once

#include "api/python/capnp/src/bound_class.h"
#include "api/python/capnp/src/capnp_trait.h"
#include "vornak/io/protocol/capnp/reflection/reflection.capnp.h"

#include <capnp/dynamic.h>
#include <capnp/schema-loader.h>
#include <kj/array.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vornak::python {

class InterfaceSchemaWrapper;

// A name of a schema node (a field, enumerant or method name, a display name) with its length, so
// that a name with a NUL inside reads whole. The view lives as long as the schema.
inline std::string_view nameOf(capnp::Text::Reader name) {
  return {name.begin(), name.size()};
}

// `schema`'s name within its scope ("Inner" of "file.capnp:Outer.Inner"), as error texts name a type.
// The loader refuses a node whose prefix length lies past its display name; a schema that comes from
// elsewhere is read within its name all the same.
std::string_view unqualifiedNameOf(capnp::Schema schema);

// Loads one schema node that came from outside (schema text, or a server's reflection answer) into
// `loader`. A node with a text that is not NUL-terminated or not UTF-8 fails with a KJ exception
// before the loader sees it; the loader's KJ exceptions propagate.
void loadNode(capnp::SchemaLoader& loader, capnp::schema::Node::Reader node);

// Checks how the structs that `loader` holds hold their groups, once all of a schema's nodes are
// loaded with `loadNode` (a later node may replace an earlier one of the same id): a group larger
// than its struct, one that contains itself, or groups nested more than 64 deep fail with a KJ
// exception. Cap'n Proto's builders descend into groups unchecked.
void checkLoadedGroups(const capnp::SchemaLoader& loader);

// A loaded schema (Python `SchemaLoader`): a Cap'n Proto schema loader filled once, from schema
// text, in the constructor and never changed by this class afterwards.
//
// Schema text is standard base64 of one packed Cap'n Proto message whose root holds, in its
// pointer 0, the list of schema nodes (the reflection schema's `CapSchema`); it comes with the
// semantic version of the generator that wrote it, and texts older than 3.0.0 are refused.
//
// The loader is shared with every `InterfaceSchemaWrapper`, message (as its keep-alive) and value
// object made from it, so schemas handed out stay valid while any of them lives. Made and queried
// on a Python thread with the GIL held; Cap'n Proto's loader locks itself.
class SchemaLoaderWrapper {
 public:
  // Throws `PythonCapnpErrc::RuntimeError` for an empty version or a major version below 3 (before
  // the text is read), and `PythonCapnpErrc::BadRequest` for text that cannot be read or loaded,
  // among it nodes that Cap'n Proto's loader takes but that would be read or written out of bounds
  // when used: a text that is not NUL-terminated or not UTF-8, a display name prefix length past the
  // display name, a field or union discriminant outside its struct, a group larger than the struct
  // that holds it or containing itself, groups nested more than 64 deep. A version that is no
  // semantic version throws the version parser's error.
  SchemaLoaderWrapper(const std::string& schema, const std::string& version);

  // The interface of that id; the node's kind is checked only where it is used as an interface.
  // Throws `PythonCapnpErrc::KeyError` when the loader holds no node of that id.
  InterfaceSchemaWrapper getInterfaceSchema(unsigned long long id) const;

  // Throws `PythonCapnpErrc::KeyError` when the loader holds no node of that id, and KJ's `FAILED`
  // exception when the node is no struct.
  capnp::StructSchema getStructSchema(unsigned long long id) const;

  std::shared_ptr<capnp::SchemaLoader> getImpl() const { return loader; }

 private:
  std::shared_ptr<capnp::SchemaLoader> loader;
};

// One interface of a loaded schema (Python `InterfaceSchema`). Immutable after construction: made on
// the Python thread or on the worker, it crosses to the worker inside work items and is used there
// without the GIL.
class InterfaceSchemaWrapper {
 public:
  // `loader` is not changed afterwards (a schema fetched from a server is loaded node by node with
  // `loadNode` first).
  InterfaceSchemaWrapper(std::shared_ptr<capnp::SchemaLoader> loader, unsigned long long id);

  std::shared_ptr<capnp::SchemaLoader> getImpl() const { return loader; }
  uint64_t schemaId() const { return id; }

  // KJ's exception when the node is no interface.
  capnp::InterfaceSchema getInterface() const;

  // Every schema the loader holds, in the loader's own (undefined) order.
  kj::Array<capnp::Schema> getAllLoaded() const;

 private:
  std::shared_ptr<capnp::SchemaLoader> loader;
  uint64_t id;
};

}  // namespace vornak::python

template <>
class pybind11::detail::type_caster<vornak::python::SchemaLoaderWrapper>
    : public vornak::python::ConstructedInstanceCaster<vornak::python::SchemaLoaderWrapper> {};
template <>
class pybind11::detail::type_caster<vornak::python::InterfaceSchemaWrapper>
    : public vornak::python::ConstructedInstanceCaster<vornak::python::InterfaceSchemaWrapper> {};

namespace vornak {

// Answers the reflection interface's `getTheSchema`: writes the served interface's id and every
// node the loader holds into `target`, a `CapSchema` builder of any loaded copy of the reflection
// schema. The nodes are copied into `target`'s message.
template <>
struct CapnpTrait<python::InterfaceSchemaWrapper, capnp::DynamicStruct> {
  static void toCapnp(const python::InterfaceSchemaWrapper& schema, capnp::DynamicStruct::Builder target);
};

}  // namespace vornak
