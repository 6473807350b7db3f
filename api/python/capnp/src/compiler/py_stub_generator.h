#pragma once
// The typed Python classes of a compiled schema: the text that a generated schema module carries
// after its fixed header.

#include "api/python/capnp/src/compiler/py_type_mapping.h"
#include "api/python/capnp/src/compiler/source_places.h"

#include <string>

namespace vornak::python::detail {

// The stub classes for `nodes` (a code-generation request's whole node list, walked in order):
// a `vornak.comms.DynamicStruct` subclass per struct (groups and method parameter structs
// included), a `vornak.comms.DynamicEnum` subclass per enum, a client protocol and a `CapnpServer`
// subclass per interface, and a last block of constants and of assignments that cannot stand in a
// class body. Every block begins and ends with a line break; the result is empty when no node
// gives anything.
//
// The text relies on the names that the module template defines first: `builtins`, `t`,
// `vornak.comms`, `CapnpServer` and `get_schema_loader()`. It always parses, whatever names the
// schema uses: a member whose name is a Python keyword is written as a comment, a value of that
// name is set with `setattr` in the last block, and such parameters are left to a catch-all
// `**keyword_args`; those members stay reachable through item access and `getattr`. It imports
// whatever names the members take: a class body calls the builtins `staticmethod` and `float` only
// where no member of the class is named so (`get_schema` comes first then, and an infinite or NaN
// constant gets its value in the last block).
//
// No name of the module is bound twice: two nodes that give one top-level name (a class, a
// constant, or a name of the module template such as `CapnpServer` or `Version`), and a constant of
// a struct or interface named like a member that its class already has (`DynamicStruct.keys`, the
// client class's `close`), throw BadRequest (`PythonCapnpErrc`) "The Python name {} is taken twice
// in the generated module: by {} and by {}; rename one of them in the schema.", naming each node as
// `places.describe` does. Nodes that give no name (a constant without a value text) take none.
// Enumerants are not compared with `DynamicEnum`'s members: enum classes only hold numbers and are
// never instantiated, so an enumerant `raw` hides nothing that is used.
//
// Pure; any thread. Throws `vornak::Exception` (code 0x8000 of "qn:api") when an interface has a
// method named "close" or "get_schema", which its client class defines itself; nothing is returned
// then, nor when a name is refused.
std::string generateStubString(NodeList nodes, const SourcePlaces& places);

}  // namespace vornak::python::detail
