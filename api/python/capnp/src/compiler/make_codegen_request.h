#pragma once
// The `compile` and `capnp_id` functions of the `compiler` submodule, and the first half of
// `compile`: turning .capnp files into a code-generation request with Cap'n Proto's compiler
// library.
//
// Everything runs on the calling thread and blocks on the disk; the functions keep no state
// between calls and share nothing but the logger, so concurrent calls do not interfere. Called
// from Python, they keep the GIL for the whole call.

#include "api/python/capnp/src/compiler/source_places.h"

#include <capnp/message.h>
#include <capnp/schema.capnp.h>

#include <string>
#include <vector>

namespace vornak::python {

// Compiles `src` and writes its Python schema module under `outputFolder` (see
// `detail::generateSchemaFiles`). Only one source is supported: all are compiled first, then the
// writer refuses more than one. `srcPrefix` decides the output path: a source under the prefix
// (the working directory for an empty prefix) is named relative to it, else relative to the
// working directory, else by its absolute path without the leading "/". Imports are searched only
// in `importPaths`. Throws `vornak::Exception` with a `PythonCapnpErrc` code (NotFound for a
// missing prefix, import path or source; BadRequest with "file:line:column: error: ..." lines for
// schema errors, among them a file whose brackets and braces nest deeper than
// `SchemaModuleLoader::maxNestingDepth`, 256, which is refused before it is parsed), KJ exceptions
// of the compiler library, and whatever the writer throws.
void generateSchemaFiles(const std::vector<std::string>& src, const std::string& srcPrefix,
                         const std::string& outputFolder, const std::vector<std::string>& importPaths);

// A new schema id as written in a .capnp file: "@0x" and 16 lower-case hexadecimal digits, the top
// bit set.
std::string generateCapnpId();

namespace detail {

// Compiles the sources and builds the code-generation request as the root of `builder`, which owns
// everything the returned reader refers to. The request holds every node the compiler loaded (the
// sources' own and those of their imports), their source information and one requested file per
// source, named by its source name; `places` is given the lines of every file read, named as
// schema errors name them. `outputFolder` is only logged. Every schema error of a source
// is collected; the call then throws BadRequest whose message is all of them, one
// "name:line:column: error: message" line each. Nothing is written to disk.
capnp::schema::CodeGeneratorRequest::Reader makeCodeGenRequest(const std::vector<std::string>& src,
                                                               const std::string& srcPrefix,
                                                               const std::string& outputFolder,
                                                               const std::vector<std::string>& importPaths,
                                                               capnp::MessageBuilder& builder, SourcePlaces& places);

}  // namespace detail
}  // namespace vornak::python
