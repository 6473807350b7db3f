#pragma once
// Finds, reads and parses .capnp files for Cap'n Proto's schema compiler: the modules that
// `capnp::compiler::Compiler::add` takes, and the files that their imports and embeds name.

#include <capnp/compiler/compiler.h>
#include <capnp/compiler/error-reporter.h>
#include <kj/filesystem.h>
#include <kj/vector.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vornak::python::detail {

// One compile call's set of modules, each a file below a base directory. A module is made once per
// file and lives as long as the loader; the compiler and the error reporter refer to modules, so
// the loader must outlive the compiler, and the directories given to it must outlive the loader.
// Errors of every module (lexing, parsing and the compiler's own) go to `errorReporter` with the
// module's base directory and path. Not thread-safe: one compile call on one thread.
class SchemaModuleLoader {
 public:
  // The deepest nesting of brackets and braces, of all kinds together ("struct A { struct B {" is two
  // levels, "List(List(" two more), that a file may have; real schemas stay below a dozen. Cap'n
  // Proto's lexer and parser spend about a kilobyte of stack per level, so this keeps a file within
  // a few hundred kilobytes. A deeper file is reported to the error reporter at the bracket that
  // goes too deep and is not parsed.
  static constexpr size_t maxNestingDepth = 256;

  explicit SchemaModuleLoader(capnp::compiler::GlobalErrorReporter& errorReporter);
  ~SchemaModuleLoader() noexcept;
  SchemaModuleLoader(const SchemaModuleLoader&) = delete;
  SchemaModuleLoader& operator=(const SchemaModuleLoader&) = delete;

  // Adds a directory in which imports that start with "/" are searched, after those added before.
  void addImportPath(const kj::ReadableDirectory& directory);

  // The module of the file `path` below `directory`, whose source name is `path` in relative text
  // form; none when there is no such file. File content is read and parsed when the compiler first
  // asks for it.
  kj::Maybe<capnp::compiler::Module&> loadModule(const kj::ReadableDirectory& directory, kj::PathPtr path);

  // A file whose text the compiler has read: its module, where it was found, and the text.
  struct ReadSource {
    capnp::compiler::Module& module;
    const kj::ReadableDirectory& directory;
    kj::PathPtr path;
    kj::StringPtr text;
  };

  // Every file read so far, in no particular order; what they refer to lives as long as the loader.
  std::vector<ReadSource> readSources() const;

 private:
  class SchemaModule;

  capnp::compiler::GlobalErrorReporter& errorReporter_;
  kj::Vector<const kj::ReadableDirectory*> importPath_;
  std::map<std::pair<const kj::ReadableDirectory*, std::string>, std::unique_ptr<SchemaModule>> modules_;
};

}  // namespace vornak::python::detail
