// A .capnp source given to the schema compiler: compiled and, when it compiles, written as a Python
// schema module, as `compiler.compile` does. The source lives in a folder of this process's own;
// the compiler finds Cap'n Proto's standard schemas on its import path.

#include "api/python/capnp/src/compiler/make_codegen_request.h"
#include "fuzz/fuzz_target.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Made on first use, removed when the process exits normally.
struct WorkFolder {
  std::string path;
  WorkFolder() {
    std::string name = (std::filesystem::temp_directory_path() / "capnp-source-fuzzer-XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr) {
      abort();
    }
    path = name;
  }
  ~WorkFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

const std::string& workFolder() {
  static const WorkFolder folder;
  return folder.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& folder = workFolder();
  const std::string source = folder + "/input.capnp";
  std::ofstream(source, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  vornak::fuzz::refusalsAllowed([&] {
    vornak::python::generateSchemaFiles({source}, folder, folder + "/out", {VORNAK_CAPNP_INCLUDE_DIR});
  });
  return 0;
}
