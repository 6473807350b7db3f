#pragma once
// The second half of `compile`: writing the Python schema module of a code-generation request.

#include "api/python/capnp/src/compiler/py_type_mapping.h"
#include "api/python/capnp/src/compiler/source_places.h"

#include <capnp/schema.capnp.h>

#include <filesystem>
#include <string>

namespace vornak::python::detail {

// Writes the schema module of the request's one requested file to
// `outputFolder / pythonModuleFileName(filename)`, creating missing folders. The module embeds the
// request's schema nodes (`encodeSchemaText`), lists them in its docstring, warns at import when the
// running package has another major version, offers a cached `get_schema_loader()` and carries the
// stubs of `generateStubString`, whose errors name declarations by their place in `places`.
//
// Blocks on the disk; runs on the calling thread. The file is written under a temporary name in
// its folder and renamed into place, so it is either complete or untouched: an existing file is
// replaced only by a whole new one. Throws, with `PythonCapnpErrc` codes: Unimplemented unless the
// request holds exactly one file; BadRequest for a source name without ".capnp" (its output would
// take the source's own name); NotFound "Failed to open output file: ..." when the file cannot be
// created (the path names a folder, or permission is missing), leaving created folders in place;
// RuntimeError "Failed to write output file: ..." when writing, closing or renaming fails. Folders
// that cannot be created give std::filesystem::filesystem_error. Nothing is written when the stubs
// cannot be made (two schema names that give one Python name among them).
void generateSchemaFiles(const std::string& outputFolder, capnp::schema::CodeGeneratorRequest::Reader request,
                         const SourcePlaces& places);

// The module's file name: `sourceName` with its final ".capnp" replaced by "_schema.py", folders
// kept. Pure. Throws BadRequest when the name does not end in ".capnp".
std::string pythonModuleFileName(const std::filesystem::path& sourceName);

// The schema text of the nodes other than file nodes, in order: base64 (standard alphabet, "="
// padding, one line) of the packed message whose root is a reflection `CapSchema` with `typeId` 0
// and those nodes, their source positions cleared, in `theSchema`. The text that
// `SchemaLoader(schema, version)` reads. Pure; throws KJ's exception if the packed message exceeds
// its buffer of 8 bytes per word plus 1024.
std::string encodeSchemaText(NodeList nodes);

}  // namespace vornak::python::detail
