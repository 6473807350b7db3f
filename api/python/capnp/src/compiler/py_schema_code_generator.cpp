/*
 * Turns a code-generation request into one Python module and puts it on disk in a single step. The
 * request is checked and the output path derived first; then the schema nodes are packed into
 * base64, and the template is filled with that text, the node listing and the stubs. The whole
 * module exists in memory before a folder is created or a file opened, so an error in the schema
 * leaves the disk as it was. Only then does a temporary file take the text and get renamed over
 * the target.
 */
#include "api/python/capnp/src/compiler/py_schema_code_generator.h"

#include "api/python/capnp/src/compiler/py_names.h"
#include "api/python/capnp/src/compiler/py_stub_generator.h"
#include "api/python/capnp/src/python_capnp_errc.h"
#include "core/exception.h"
#include "logging/src/logger.h"
#include "vornak/io/protocol/capnp/reflection/reflection.capnp.h"

#include <capnp/message.h>
#include <capnp/serialize-packed.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <kj/encoding.h>
#include <kj/io.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

namespace vornak::python::detail {
namespace {

using logging::Severity;
using logging::detail::LogRecord;

// The package version written into every module; the same as the module's __version__.
constexpr std::string_view vornakCommsVersion = "4.3.0";

// The dot belongs to the suffix, so a file named just "capnp" does not match.
constexpr std::string_view sourceSuffix = ".capnp";
constexpr std::string_view moduleSuffix = "_schema.py";

// Pieces of the schema text per line of the bytes literal; the backslash that ends each line is
// Python's line continuation.
constexpr std::size_t schemaTextLineLength = 88;

// The generated module. Placeholders are filled as they are; "{{" and "}}" stand for braces.
constexpr std::string_view moduleTemplate = R"py(# ruff: noqa: E501, N815, D101, D102, N802
"""Python schema for {capnpFile}.

This file is generated and contains a Cap'n Proto schema in packed binary format;
specifically a serialized reflection_capnp.CapSchema message with the typeId field
not set.

The schema has been compiled from the file {capnpFile}.

This file contains the following schema nodes:
{nodesListing}
"""

from __future__ import annotations

import builtins
import typing as t
import warnings

import vornak.comms
from vornak.comms.server import CapnpServer
from packaging.version import Version

_GENERATED_WITH = Version("{vornakCommsVersion}")


def _check_version_compatibility() -> None:
    runtime_version = Version(vornak.comms.__version__)
    if runtime_version.major != _GENERATED_WITH.major:
        warnings.warn(
            f"You are using vornak.comms version {{runtime_version}}, but the schema in '{{__name__}}' was "
            f"generated using version {{_GENERATED_WITH}}. It is recommended to regenerate "
            "this file using the 'compile' command.",
            stacklevel=3,
        )


_check_version_compatibility()

_CAPNP_BINARY_SCHEMA = b"{binarySchema}"

_SCHEMA_LOADER = None


def get_schema_loader() -> vornak.comms.SchemaLoader:
    """Get the schema loader for the UBK schema.

    The schema is cached since it is expensive to load and there is no need to
    load it multiple times.

    Returns:
        The schema loader for the UBK schema.
    """
    global _SCHEMA_LOADER  # noqa: PLW0603
    if _SCHEMA_LOADER is None:
        _SCHEMA_LOADER = vornak.comms.SchemaLoader(
            _CAPNP_BINARY_SCHEMA, version=str(_GENERATED_WITH)  # type: ignore[arg-type]
        )
    return _SCHEMA_LOADER


# The following structs are generated for all structs and enums in the schema above.
# They all derive from vornak.comms.DynamicStruct and have no additional logic on their
# own. They mainly serve two use cases:
#
# 1. Provide a typed interface to the schema and detect breaking changes more easily.
#    Since vornak.comms is schema agnostic the return types are always DynamicStructs.
#    As a user one can cast the return values to the generated structs to get a typed
#    interface.
#    Example:
#       `result = t.cast(schema.GetValueResults, await client.getValues(...))`
#
#  2. Provide a typed interface for creating new messages.
#     A DynamicStruct can be created by providing a schema loader and the capnp id.
#     The generated structs provide a more convenient way to create new messages.
#     Example:
#       `msg = schema.GetValueParams()`
#     Note that the additional kwargs are passed to the constructor of the DynamicStruct
#     and can be used to set initial values.
#
#  IMPORTANT: There is no additional logic in the generated structs. They are just a
#  typed interface to the schema. All logic is implemented in the DynamicStruct class.
#
#  IMPORTANT: There are quite some differences between how python and capnp handle things.
#  One of them is that capnp struct can have unions. The generator does not support unions
#  and will generate a struct for each union branch. This is not ideal but should be fine.
#
#  For more information see the documentation of vornak.comms.DynamicStruct.

{stubs})py";

// The view borrows the message's memory and is valid only as long as the message is.
std::string_view view(capnp::Text::Reader text) { return {text.cStr(), text.size()}; }

// Skips file nodes just as `encodeSchemaText` does, so the docstring lists exactly the nodes that
// the module embeds, in the same order.
std::string nodesListing(NodeList nodes) {
  std::string listing;
  for (const auto node : nodes) {
    if (!node.isFile()) {
      // The listing stands inside the module's docstring.
      listing += fmt::format("#   - {} @0x{:x}\n", escapePythonText(view(node.getDisplayName())), node.getId());
    }
  }
  return listing;
}

// A text of 200 characters gives lines of 88, 88 and 24. The separator stands only between pieces,
// so the last line has no backslash and the closing quote can follow it directly. Base64 holds
// neither quotes nor backslashes, so the text needs no escaping.
std::string splitIntoLines(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < text.size(); at += schemaTextLineLength) {
    pieces.push_back(text.substr(at, schemaTextLineLength));
  }
  return fmt::format("{}", fmt::join(pieces, "\\\n"));
}

std::string systemErrorText(int error) { return std::strerror(error); }

// A file being written under a temporary name in the folder of its final path; removed again
// unless it was renamed into place. Owns the descriptor while open.
class PendingFile {
 public:
  // Opens the temporary file or throws. The destructor does not run when a constructor throws, but
  // nothing is left behind: the throws come before any open has succeeded.
  explicit PendingFile(const std::filesystem::path& target) : target_(target) {
    // A file that the target cannot be opened as must be refused before anything is replaced.
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0) {
      // Renaming needs write permission on the folder, not on the file it replaces, so without
      // this check a read-only module would be replaced without an error.
      if (S_ISDIR(existing.st_mode) || ::access(target.c_str(), W_OK) != 0) {
        throwError(PythonCapnpErrc::NotFound, "Failed to open output file: {}", target.string());
      }
      // Keeps the permission, set-id and sticky bits and drops the file type.
      keptMode_ = existing.st_mode & 07777;
    }
    std::random_device random;
    // Only a name that is already taken is tried again, with a new random number, for at most nine
    // attempts (0 to 8). Any other error ends the loop at once.
    for (int attempt = 0; fd_ < 0; ++attempt) {
      temporary_ = target;
      // The temporary must be in the target's own folder, because a rename cannot cross file
      // systems.
      temporary_.replace_filename(fmt::format(".{}.{:08x}.tmp", target.filename().string(), random()));
      // O_EXCL makes the open fail if the name exists, so a file of another process is never
      // written to. The umask narrows 0666 for a new module.
      fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && (errno != EEXIST || attempt == 8)) {
        throwError(PythonCapnpErrc::NotFound, "Failed to open output file: {}", target.string());
      }
    }
  }

  // A copy would close the same descriptor and remove the same temporary a second time.
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  ~PendingFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    if (!committed_) {
      ::unlink(temporary_.c_str());
    }
  }

  // The system may take fewer bytes than offered, so the loop goes on with the rest: if 1000 of
  // 5000 bytes are taken, the next call offers 4000. A call interrupted by a signal is repeated
  // with the same bytes.
  void write(std::string_view content) {
    while (!content.empty()) {
      const auto written = ::write(fd_, content.data(), content.size());
      if (written < 0) {
        if (errno == EINTR) {
          continue;
        }
        fail(errno);
      }
      content.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  // Closes the file and renames it over the target.
  void commit() {
    // Replacing a file keeps its permissions, as rewriting it in place would.
    if (keptMode_ && ::fchmod(fd_, *keptMode_) != 0) {
      fail(errno);
    }
    // The member is cleared before closing, so that the destructor does not close the descriptor
    // again, even when this close fails.
    const int fd = std::exchange(fd_, -1);
    // Some file systems report a write error only on closing, so this result must be known before
    // the old module is replaced.
    if (::close(fd) != 0) {
      fail(errno);
    }
    // The rename swaps the file in one step: a reader opens either the old module or the new one.
    // If it fails, `committed_` stays false and the destructor removes the temporary.
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
      fail(errno);
    }
    committed_ = true;
  }

 private:
  // Callers rely on this to throw. If it returned to `write`, the result -1 would be turned into a
  // huge size and passed to `remove_prefix`.
  void fail(int error) const {
    throwError(PythonCapnpErrc::RuntimeError, "Failed to write output file: {} ({})", target_.string(),
               systemErrorText(error));
  }

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  // Empty when there was no target, in which case the new file keeps the mode it was created with.
  std::optional<mode_t> keptMode_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace

std::string pythonModuleFileName(const std::filesystem::path& sourceName) {
  auto name = sourceName.string();
  if (!name.ends_with(sourceSuffix)) {
    // The name would stay as it is, and the module would be written over its own source.
    throwError(PythonCapnpErrc::BadRequest,
               "The source file {} does not end in \".capnp\", so no output file name can be derived from it",
               name);
  }
  // Only the last suffix is replaced: "x.capnp.capnp" becomes "x.capnp_schema.py". The check above
  // also keeps the subtraction from going below zero.
  name.replace(name.size() - sourceSuffix.size(), sourceSuffix.size(), moduleSuffix);
  return name;
}

std::string encodeSchemaText(NodeList nodes) {
  // The nodes are collected first because a Cap'n Proto list gets its final length when it is
  // initialised.
  std::vector<capnp::schema::Node::Reader> schemaNodes;
  for (const auto node : nodes) {
    if (!node.isFile()) {
      schemaNodes.push_back(node);
    }
  }

  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<vornak_capnp::CapSchema>();
  auto list = root.initTheSchema(schemaNodes.size());
  for (std::size_t i = 0; i < schemaNodes.size(); ++i) {
    // Copies the node into the list's fixed-size element. The caveat in the name is that fields
    // unknown to the compiled-in schema can be lost if the source struct is larger than the
    // element.
    list.setWithCaveats(i, schemaNodes[i]);
    // Where the node was declared in its file says nothing about the schema; the text stays the
    // same when only comments or layout of the source change.
    list[i].setStartByte(0);
    list[i].setEndByte(0);
  }

  // The output stream cannot grow this buffer. The extra 1024 bytes leave room for the segment
  // table and for words that packing makes longer; a message of 100 words gets 1824 bytes.
  kj::Array<kj::byte> buffer = kj::heapArray<kj::byte>(message.sizeInWords() * sizeof(capnp::word) + 1024);
  kj::ArrayOutputStream output(buffer);
  capnp::writePackedMessage(output, message);
  // `getArray` gives only the bytes written, not the whole buffer. With false the base64 has no
  // line breaks of its own; `splitIntoLines` adds those that Python accepts.
  const auto base64 = kj::encodeBase64(output.getArray(), false);
  return std::string(base64.cStr(), base64.size());
}

void generateSchemaFiles(const std::string& outputFolder, capnp::schema::CodeGeneratorRequest::Reader request,
                         const SourcePlaces& places) {
  const auto requestedFiles = request.getRequestedFiles();
  if (requestedFiles.size() != 1) {
    throwError(PythonCapnpErrc::Unimplemented,
               "At the moment, only one file at the time can be converted. {} were provided.",
               requestedFiles.size());
  }
  const std::string sourceName(view(requestedFiles[0].getFilename()));
  LogRecord(Severity::status) << "Requested file path: " << std::quoted(sourceName);
  const auto outputPath = std::filesystem::path(outputFolder) / pythonModuleFileName(sourceName);

  const auto nodes = request.getNodes();
  // The inserted texts are not scanned for placeholders again, so braces in the stubs or names
  // stay as they are.
  const auto module =
      fmt::format(moduleTemplate, fmt::arg("binarySchema", splitIntoLines(encodeSchemaText(nodes))),
                  fmt::arg("capnpFile", escapePythonText(sourceName)), fmt::arg("nodesListing", nodesListing(nodes)),
                  fmt::arg("vornakCommsVersion", vornakCommsVersion), fmt::arg("stubs", generateStubString(nodes, places)));

  // Must stay after the formatting above, where making the stubs can throw.
  std::filesystem::create_directories(outputPath.parent_path());
  PendingFile file(outputPath);
  file.write(module);
  file.commit();
  LogRecord(Severity::status) << "Output file: " << std::quoted(outputPath.string());
}

}  // namespace vornak::python::detail
