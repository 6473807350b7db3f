#include "api/python/capnp/src/compiler/make_codegen_request.h"

#include "api/python/capnp/src/compiler/py_schema_code_generator.h"
#include "api/python/capnp/src/compiler/schema_module_loader.h"
#include "api/python/capnp/src/python_capnp_errc.h"
#include "core/exception.h"
#include "logging/src/logger.h"

#include <capnp/compiler/compiler.h>
#include <capnp/compiler/error-reporter.h>
#include <capnp/compiler/parser.h>
#include <fmt/format.h>
#include <kj/filesystem.h>
#include <kj/map.h>
#include <kj/vector.h>

#include <sstream>
#include <string_view>

namespace vornak::python {
namespace detail {
namespace {

using capnp::compiler::Compiler;
using logging::Severity;
using logging::detail::LogRecord;

std::string_view view(kj::StringPtr text) { return {text.cStr(), text.size()}; }

// The compiler front end of one `makeCodeGenRequest` call: the disk, the directories opened for
// the source prefix and the import paths, the module loader and the compiler, and the errors the
// library reported. Lives on the caller's stack for one call; not copyable.
class CompilerMain final : public capnp::compiler::GlobalErrorReporter {
 public:
  struct SourceDirectory {
    kj::Own<const kj::ReadableDirectory> directory;
    bool isPrefix;
  };

  struct SourceFile {
    uint64_t id;
    kj::StringPtr sourceName;
    capnp::compiler::Module* module;
  };

  // Where a source file was found: a base directory and the path below it.
  struct DirPathPair {
    const kj::ReadableDirectory& directory;
    kj::Path path;
  };

  CompilerMain()
      : fileSystem(kj::newDiskFilesystem()),
        moduleLoader(*this),
        schemaCompiler(kj::heap<Compiler>(annotationMode)) {}

  KJ_DISALLOW_COPY_AND_MOVE(CompilerMain);

  kj::PathPtr workingDirectory() const { return fileSystem->getCurrentPath(); }

  // The directory that `pathText` names, evaluated against the working directory; absent when it
  // is no openable directory. A prefix stays a prefix once named as one.
  kj::Maybe<const kj::ReadableDirectory&> getSourceDirectory(kj::StringPtr pathText, bool isPrefix) {
    auto path = workingDirectory().eval(pathText);
    if (path.size() == 0) {
      return fileSystem->getRoot();
    }
    KJ_IF_MAYBE(cached, directoryCache.find(path)) {
      cached->isPrefix = cached->isPrefix || isPrefix;
      return *cached->directory;
    }
    if (path == workingDirectory()) {
      const auto& current = fileSystem->getCurrent();
      if (isPrefix) {
        // Owned by the file system: the cache entry must not destroy it.
        directoryCache.insert(kj::mv(path),
                              {kj::Own<const kj::ReadableDirectory>(&current, kj::NullDisposer::instance), true});
      }
      return current;
    }
    // A path that names a file, or a folder that may not be read, is no openable directory either:
    // its failure leaves `subdirectory` empty.
    kj::Maybe<kj::Own<const kj::ReadableDirectory>> subdirectory;
    (void)kj::runCatchingExceptions(
        [this, &path, &subdirectory] { subdirectory = fileSystem->getRoot().tryOpenSubdir(path); });
    KJ_IF_MAYBE(opened, subdirectory) {
      const kj::ReadableDirectory& directory = **opened;
      directoryCache.insert(kj::mv(path), {kj::mv(*opened), isPrefix});
      const bool endsWithSlash = pathText.size() > 0 && pathText.endsWith("/");
      displayPrefixes.insert(&directory, endsWithSlash ? kj::str(pathText) : kj::str(pathText, "/"));
      return directory;
    }
    return nullptr;
  }

  void addImportPath(const kj::ReadableDirectory& directory) { moduleLoader.addImportPath(directory); }

  // The base directory of a source: the deepest source prefix that holds it, else the working
  // directory, else the root (the output path is then the absolute path without its "/").
  DirPathPair interpretSourceFile(kj::StringPtr sourceText) {
    auto path = workingDirectory().eval(sourceText);
    KJ_REQUIRE(path.size() > 0);
    for (size_t i = path.size() - 1; i > 0; --i) {
      KJ_IF_MAYBE(cached, directoryCache.find(path.slice(0, i))) {
        if (cached->isPrefix) {
          return {*cached->directory, path.slice(i, path.size()).clone()};
        }
      }
    }
    if (path.startsWith(workingDirectory())) {
      return {fileSystem->getCurrent(), path.slice(workingDirectory().size(), path.size()).clone()};
    }
    LogRecord(Severity::warning)
        << sourceText.cStr()
        << ": File is not in the current directory and does not match any prefix defined with src_prefix. "
           "Please pass an appropriate src_prefix so I can figure out where to write the output for this file.";
    return {fileSystem->getRoot(), kj::mv(path)};
  }

  // Loads and compiles one source with everything it depends on. Throws NotFound for a missing
  // file and BadRequest once the library has reported errors.
  void compileSource(kj::StringPtr sourceText) {
    auto located = interpretSourceFile(sourceText);
    KJ_IF_MAYBE(module, moduleLoader.loadModule(located.directory, located.path)) {
      auto scope = schemaCompiler->add(*module);
      schemaCompiler->eagerlyCompile(scope.getId(), eagerness);
      throwIfErrors();
      compiledFiles.add(SourceFile{scope.getId(), module->getSourceName(), module});
      return;
    }
    throwError(PythonCapnpErrc::NotFound, "File {} not found", view(located.path.toString()));
  }

  void fillRequest(capnp::schema::CodeGeneratorRequest::Builder request) {
    auto version = request.initCapnpVersion();
    version.setMajor(CAPNP_VERSION_MAJOR);
    version.setMinor(CAPNP_VERSION_MINOR);
    version.setMicro(CAPNP_VERSION_MICRO);

    const auto schemas = schemaCompiler->getLoader().getAllLoaded();
    auto nodes = request.initNodes(schemas.size());
    for (size_t i = 0; i < schemas.size(); ++i) {
      nodes.setWithCaveats(i, schemas[i].getProto());
    }

    auto orphanage = capnp::Orphanage::getForMessageContaining(request);
    request.adoptSourceInfo(schemaCompiler->getAllSourceInfo(orphanage));
    auto requestedFiles = request.initRequestedFiles(compiledFiles.size());
    for (size_t i = 0; i < compiledFiles.size(); ++i) {
      auto requested = requestedFiles[i];
      requested.setId(compiledFiles[i].id);
      requested.setFilename(compiledFiles[i].sourceName);
      requested.adoptImports(schemaCompiler->getFileImportTable(*compiledFiles[i].module, orphanage));
    }
  }

  // Where the lines of every file read for the request begin, under the names that errors give them.
  SourcePlaces sourcePlaces() {
    SourcePlaces places;
    for (const auto& source : moduleLoader.readSources()) {
      // Adding a module again gives the scope it already has.
      places.addFile(schemaCompiler->add(source.module).getId(), displayName(source.directory, source.path),
                     source.text);
    }
    return places;
  }

  // Collects the error; the compiler library goes on after it and may report more, which are all
  // raised together once the source is compiled. Throwing here instead would unwind through the
  // library's own error handling, which then reports an internal compiler bug.
  void addError(const kj::ReadableDirectory& directory, kj::PathPtr path, SourcePos start, SourcePos end,
                kj::StringPtr message) override {
    std::string text = displayName(directory, path);
    if (start.line == end.line && start.column == end.column) {
      text += fmt::format(":{}:{}", start.line + 1, start.column + 1);
    } else if (start.line == end.line) {
      text += fmt::format(":{}:{}-{}", start.line + 1, start.column + 1, end.column + 1);
    } else {
      text += fmt::format(":{}", start.line + 1);
    }
    errors += fmt::format("{}: error: {}\n", text, view(message));
  }

  bool hadErrors() override { return !errors.empty(); }

 private:
  std::string displayName(const kj::ReadableDirectory& directory, kj::PathPtr path) const {
    KJ_IF_MAYBE(prefix, displayPrefixes.find(&directory)) {
      return fmt::format("{}{}", view(*prefix), view(path.toString()));
    }
    if (&directory == &fileSystem->getRoot()) {
      return std::string(view(path.toString(true)));
    }
    KJ_ASSERT(&directory == &fileSystem->getCurrent(), "unrecognized directory");
    return std::string(view(path.toString()));
  }

  void throwIfErrors() const {
    if (!errors.empty()) {
      throwError(PythonCapnpErrc::BadRequest, "{}", errors);
    }
  }

  // Declared so that everything is destroyed before what it refers to: the compiler refers to the
  // loader's modules, and the loader to the cached directories, which belong to the file system.
  Compiler::AnnotationFlag annotationMode = Compiler::COMPILE_ANNOTATIONS;
  kj::Own<kj::Filesystem> fileSystem;
  kj::HashMap<kj::Path, SourceDirectory> directoryCache;
  kj::HashMap<const kj::ReadableDirectory*, kj::String> displayPrefixes;
  SchemaModuleLoader moduleLoader;
  kj::Own<Compiler> schemaCompiler;
  // The node itself, its children, its dependencies and their parents: enough to surface every
  // error of the file now and to have every node a stub refers to.
  uint32_t eagerness = Compiler::NODE | Compiler::CHILDREN | Compiler::DEPENDENCIES | Compiler::DEPENDENCY_PARENTS;
  kj::Vector<SourceFile> compiledFiles;
  std::string errors;
};

void logRequest(kj::PathPtr workingDirectory, const std::vector<std::string>& src, const std::string& srcPrefix,
                const std::string& outputFolder, const std::vector<std::string>& importPaths) {
  std::ostringstream text;
  text << "\nCode generation request:\n";
  text << "  Working directory: " << view(workingDirectory.toString(true)) << "\n";
  text << "  Source prefix: " << (srcPrefix.empty() ? "(none)" : srcPrefix) << "\n";
  text << "  Output folder: " << outputFolder << "\n";
  text << "  Sources:\n";
  for (const auto& source : src) {
    text << "    - " << source << "\n";
  }
  text << "  Import paths:\n";
  for (const auto& path : importPaths) {
    text << "    - " << path << "\n";
  }
  LogRecord(Severity::status) << text.str();
}

kj::StringPtr ptr(const std::string& text) { return {text.c_str(), text.size()}; }

}  // namespace

capnp::schema::CodeGeneratorRequest::Reader makeCodeGenRequest(const std::vector<std::string>& src,
                                                               const std::string& srcPrefix,
                                                               const std::string& outputFolder,
                                                               const std::vector<std::string>& importPaths,
                                                               capnp::MessageBuilder& builder, SourcePlaces& places) {
  CompilerMain compiler;
  logRequest(compiler.workingDirectory(), src, srcPrefix, outputFolder, importPaths);

  // An empty prefix names the working directory, which then counts as a prefix.
  if (compiler.getSourceDirectory(ptr(srcPrefix), true) == nullptr) {
    throwError(PythonCapnpErrc::NotFound, "{} is not a valid directory", srcPrefix);
  }
  for (const auto& importPath : importPaths) {
    KJ_IF_MAYBE(directory, compiler.getSourceDirectory(ptr(importPath), false)) {
      compiler.addImportPath(*directory);
    } else {
      throwError(PythonCapnpErrc::NotFound, "Path {} is not a valid directory", importPath);
    }
  }
  for (const auto& source : src) {
    compiler.compileSource(ptr(source));
  }

  auto request = builder.initRoot<capnp::schema::CodeGeneratorRequest>();
  compiler.fillRequest(request);
  places = compiler.sourcePlaces();
  return request.asReader();
}

}  // namespace detail

void generateSchemaFiles(const std::vector<std::string>& src, const std::string& srcPrefix,
                         const std::string& outputFolder, const std::vector<std::string>& importPaths) {
  capnp::MallocMessageBuilder builder;
  detail::SourcePlaces places;
  const auto request = detail::makeCodeGenRequest(src, srcPrefix, outputFolder, importPaths, builder, places);
  detail::generateSchemaFiles(outputFolder, request, places);
}

std::string generateCapnpId() { return fmt::format("@0x{:x}", capnp::compiler::generateRandomId()); }

}  // namespace vornak::python
