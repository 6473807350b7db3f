#pragma once
// Test support: .capnp files in a temporary folder of their own, compiled into a code-generation
// request. The folder and everything in it is removed with the object.

#include "api/python/capnp/src/compiler/make_codegen_request.h"

#include <capnp/message.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace vornak::python::detail::testing_support {

class SchemaFiles {
 public:
  SchemaFiles() {
    auto pattern = (std::filesystem::temp_directory_path() / "vornak-compiler-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    root_ = pattern;
  }

  SchemaFiles(const SchemaFiles&) = delete;
  SchemaFiles& operator=(const SchemaFiles&) = delete;

  ~SchemaFiles() {
    std::error_code ignored;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(root_, ignored);
  }

  const std::filesystem::path& root() const { return root_; }

  std::filesystem::path write(const std::string& name, std::string_view text) const {
    const auto path = root_ / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path;
  }

  // Compiles the file `name` below the folder, which serves as the source prefix, so that the
  // file's source name is `name`. The request lives as long as this object or the next call;
  // `places()` gives its files' lines until the next call.
  capnp::schema::CodeGeneratorRequest::Reader compile(const std::string& name) {
    builder_ = std::make_unique<capnp::MallocMessageBuilder>();
    return makeCodeGenRequest({(root_ / name).string()}, root_.string(), "unused", {}, *builder_, places_);
  }

  const SourcePlaces& places() const { return places_; }

 private:
  std::filesystem::path root_;
  // Behind a pointer: the builder's destructor may throw, which a test fixture's may not.
  std::unique_ptr<capnp::MallocMessageBuilder> builder_;
  SourcePlaces places_;
};

}  // namespace vornak::python::detail::testing_support
