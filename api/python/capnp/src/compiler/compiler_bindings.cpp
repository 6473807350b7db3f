/*
 * Exposes schema compilation and schema id generation to Python by binding two free C++ functions
 * to a submodule, with pybind11 converting the arguments and results.
 */
#include "api/python/capnp/src/compiler/compiler_bindings.h"

#include "api/python/capnp/src/compiler/make_codegen_request.h"

#include <pybind11/stl.h>

namespace vornak::python {

namespace py = pybind11;

void addPythonBindingsForSchemaCompiler(py::module_& module) {
  auto compiler = module.def_submodule("compiler", "Compiler module to interact with the capnp compiler.");
  // The py::arg names are the keywords Python callers use, so renaming one breaks them. None has a
  // default, so all four must be passed; an empty src_prefix selects the working directory. The
  // list arguments become std::vector<std::string> through pybind11/stl.h: without that include
  // this still builds, but each call raises TypeError.
  compiler.def("compile", &generateSchemaFiles, py::arg("src"), py::arg("src_prefix"), py::arg("output_folder"),
               py::arg("import_paths"),
               "Compile a .capnp file into a _schema.py file.\n"
               "\n"
               "This function can be used to generate _schema.py file starting\n"
               "from a .capnp file. It works like the 'capnp compile'\n"
               "command of CapnProto.\n"
               "\n"
               "Args:\n"
               "    src: a list of .capnp files to be compiled. At the moment,\n"
               "        only one file can be passed.\n"
               "    src_prefix: if a file specified for compilation starts with\n"
               "        <prefix>, remove the prefix for the purpose of deciding\n"
               "        the names of output files.\n"
               "    output_folder: the folder in which the _schema.py file will\n"
               "        be written.\n"
               "    import_paths: directories to add for the search of imports.\n"
               "\n"
               "Raises:\n"
               "    BadRequestError: the schema has an error, or two of its names give\n"
               "        one Python name; nothing is written then.\n");
  // The returned text keeps the schema syntax's leading "@", as in "@0x" plus 16 digits, so
  // Python's int(text, 16) accepts it only once that character is removed.
  compiler.def("capnp_id", &generateCapnpId,
               "Generates a new 64-bit unique ID for use in a Cap'n Proto schema.\n"
               "\n"
               "Returns:\n"
               "    A string containing a 64-bit unique ID in hexadecimal form.");
}

}  // namespace vornak::python
