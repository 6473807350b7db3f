#include "api/python/capnp/src/compiler/schema_module_loader.h"

#include <capnp/compiler/lexer.h>
#include <capnp/compiler/parser.h>
#include <capnp/message.h>

#include <optional>

namespace vornak::python::detail {
namespace {

using capnp::compiler::GlobalErrorReporter;

// Where the bracket depth of `content` first goes beyond `SchemaModuleLoader::maxNestingDepth`: the
// byte offset of the bracket that does it. Comments and string literals do not count; a string ends
// at its closing quote or, unterminated, at the end of its line.
std::optional<size_t> findExcessiveNesting(kj::StringPtr content) {
  size_t depth = 0;
  for (size_t i = 0; i < content.size(); ++i) {
    switch (content[i]) {
      case '#':
        while (i + 1 < content.size() && content[i + 1] != '\n') {
          ++i;
        }
        break;
      case '"':
        for (++i; i < content.size() && content[i] != '"' && content[i] != '\n'; ++i) {
          if (content[i] == '\\' && i + 1 < content.size() && content[i + 1] != '\n') {
            ++i;
          }
        }
        break;
      case '(':
      case '[':
      case '{':
        if (++depth > SchemaModuleLoader::maxNestingDepth) {
          return i;
        }
        break;
      case ')':
      case ']':
      case '}':
        depth -= depth > 0 ? 1 : 0;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

class SchemaModuleLoader::SchemaModule final : public capnp::compiler::Module {
 public:
  SchemaModule(SchemaModuleLoader& loader, const kj::ReadableDirectory& directory, kj::Path path,
               kj::Own<const kj::ReadableFile> file)
      : loader_(loader),
        directory_(directory),
        path_(kj::mv(path)),
        sourceName_(path_.toString()),
        file_(kj::mv(file)) {}

  kj::StringPtr getSourceName() override { return sourceName_; }

  capnp::Orphan<capnp::compiler::ParsedFile> loadContent(capnp::Orphanage orphanage) override {
    content_ = file_->readAllText();
    lineBreaks_ = capnp::compiler::LineBreakTable(content_);

    // Cap'n Proto's lexer and parser recurse once per level and would run out of stack on a deep
    // enough source; such a file is reported and left empty instead of being parsed.
    if (const auto at = findExcessiveNesting(content_)) {
      addError(*at, *at + 1,
               kj::str("Brackets and braces nest more than ", SchemaModuleLoader::maxNestingDepth,
                       " levels deep; such a schema is not read."));
      return orphanage.newOrphan<capnp::compiler::ParsedFile>();
    }
    capnp::MallocMessageBuilder lexed;
    auto statements = lexed.initRoot<capnp::compiler::LexedStatements>();
    capnp::compiler::lex(content_, statements, *this);
    auto parsed = orphanage.newOrphan<capnp::compiler::ParsedFile>();
    capnp::compiler::parseFile(statements.getStatements(), parsed.get(), *this, true);
    return parsed;
  }

  kj::Maybe<Module&> importRelative(kj::StringPtr importPath) override {
    KJ_IF_MAYBE (found, locate(importPath)) {
      return loader_.loadModule(*found->directory, found->path);
    }
    return nullptr;
  }

  kj::Maybe<kj::Array<const kj::byte>> embedRelative(kj::StringPtr embedPath) override {
    KJ_IF_MAYBE (found, locate(embedPath)) {
      KJ_IF_MAYBE (file, found->directory->tryOpenFile(found->path)) {
        return kj::Array<const kj::byte>((*file)->readAllBytes());
      }
    }
    return nullptr;
  }

  void addError(uint32_t startByte, uint32_t endByte, kj::StringPtr message) override {
    loader_.errorReporter_.addError(directory_, path_, lineBreaks_.toSourcePos(startByte),
                                    lineBreaks_.toSourcePos(endByte), message);
  }

  bool hadErrors() override { return loader_.errorReporter_.hadErrors(); }

  // Absent until the compiler has read the file.
  kj::Maybe<ReadSource> readSource() {
    if (content_ == nullptr) {
      return nullptr;
    }
    return ReadSource{*this, directory_, path_, content_};
  }

 private:
  struct Location {
    const kj::ReadableDirectory* directory;
    kj::Path path;
  };

  // Where an import or embed names a file: a path starting with "/" in the first import directory
  // that has it, any other relative to this file's folder. None when no import directory has it,
  // or when the path climbs out of its base directory; the compiler then reports the failed import
  // at its place in the source.
  kj::Maybe<Location> locate(kj::StringPtr name) {
    kj::Maybe<Location> location;
    (void)kj::runCatchingExceptions([this, name, &location] {
      if (!name.startsWith("/")) {
        location = Location{&directory_, path_.parent().eval(name)};
        return;
      }
      auto path = kj::Path(nullptr).eval(name);
      for (const auto* directory : loader_.importPath_) {
        if (directory->exists(path)) {
          location = Location{directory, kj::mv(path)};
          return;
        }
      }
    });
    return location;
  }

  SchemaModuleLoader& loader_;
  const kj::ReadableDirectory& directory_;
  kj::Path path_;
  kj::String sourceName_;
  kj::Own<const kj::ReadableFile> file_;
  // Set when the compiler loads the content; errors are only reported after that.
  kj::String content_;
  capnp::compiler::LineBreakTable lineBreaks_{nullptr};
};

SchemaModuleLoader::SchemaModuleLoader(GlobalErrorReporter& errorReporter) : errorReporter_(errorReporter) {}

SchemaModuleLoader::~SchemaModuleLoader() noexcept = default;

void SchemaModuleLoader::addImportPath(const kj::ReadableDirectory& directory) {
  importPath_.add(&directory);
}

kj::Maybe<capnp::compiler::Module&> SchemaModuleLoader::loadModule(const kj::ReadableDirectory& directory,
                                                                   kj::PathPtr path) {
  auto key = std::make_pair(&directory, std::string(path.toString().cStr()));
  if (const auto found = modules_.find(key); found != modules_.end()) {
    return *found->second;
  }
  KJ_IF_MAYBE (file, directory.tryOpenFile(path)) {
    auto& module = modules_[key];
    module = std::make_unique<SchemaModule>(*this, directory, path.clone(), kj::mv(*file));
    return *module;
  }
  return nullptr;
}

std::vector<SchemaModuleLoader::ReadSource> SchemaModuleLoader::readSources() const {
  std::vector<ReadSource> sources;
  for (const auto& [key, module] : modules_) {
    KJ_IF_MAYBE (source, module->readSource()) {
      sources.push_back(*source);
    }
  }
  return sources;
}

}  // namespace vornak::python::detail
