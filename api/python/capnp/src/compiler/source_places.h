#pragma once
// Where the declarations of a compiled schema stand in their files, for messages that point the
// user at them ("struct Session.Client at session.capnp:3").

#include "api/python/capnp/src/compiler/py_type_mapping.h"

#include <capnp/compiler/error-reporter.h>
#include <kj/array.h>

#include <cstdint>
#include <map>
#include <string>

namespace vornak::python::detail {

// The files of one code-generation request: each under the name that schema errors give it, with
// the offsets at which its lines begin. Filled by the compiler that made the request, from the text
// it read, and read afterwards by the stub generator; a plain value that refers to nothing, owned
// by one `compile` call on one thread. Move-only.
class SourcePlaces {
 public:
  // Records the file whose node has the id `fileId`, shown as `name`, whose text is `text`.
  void addFile(std::uint64_t fileId, std::string name, kj::ArrayPtr<const char> text);

  // The node as a message names it: its kind ("struct", "group", "enum", "interface", "const",
  // ...), its name inside its file, and "at" with the file and the line (counted from 1) where it is
  // declared: "group Node.grp at a.capnp:3". A group or a method's parameter or result struct,
  // which the compiler gives no place of its own, is placed at the declaration that holds it. A
  // node of a file that was not recorded gets the file's node name without a line; one whose file
  // is not in `nodes` gets its whole display name and no place.
  std::string describe(capnp::schema::Node::Reader node, NodeList nodes) const;

 private:
  struct File {
    std::string name;
    capnp::compiler::LineBreakTable lines;
  };

  std::map<std::uint64_t, File> files_;
};

}  // namespace vornak::python::detail
