// Entry point of the extension module `_comms`: the only function the interpreter calls by name.

#include "api/python/capnp/src/bound_class.h"
#include "api/python/capnp/src/compiler/compiler_bindings.h"
#include "api/python/capnp/src/dynamic_client_binding.h"
#include "api/python/capnp/src/dynamic_server_binding.h"
#include "api/python/capnp/src/dynamic_value_binding.h"
#include "api/python/capnp/src/error.h"
#include "api/python/capnp/src/python_callback_binding.h"
#include "api/python/capnp/src/python_context_binding.h"
#include "api/python/capnp/src/schema_loader_binding.h"
#include "api/python/capnp/src/serialize_binding.h"
#include "api/python/capnp/src/version_guard.h"
#include "logging/src/log_setup.h"
#include "logging/src/logger.h"
#include "vornak/build_info.h"

#include <pybind11/pybind11.h>

#include <exception>

namespace py = pybind11;

// `LogSeverity` is bound and converted only in this file.
template <>
class pybind11::detail::type_caster<vornak::logging::Severity>
    : public vornak::python::ConstructedInstanceCaster<vornak::logging::Severity> {};

namespace {

#define VORNAK_STRINGIFY_IMPL(x) #x
#define VORNAK_STRINGIFY(x) VORNAK_STRINGIFY_IMPL(x)
// The release of the interpreter whose headers this module was compiled against.
constexpr const char* compiledPythonVersion =
    VORNAK_STRINGIFY(PY_MAJOR_VERSION) "." VORNAK_STRINGIFY(PY_MINOR_VERSION);

// Sets ImportError and returns true when the calling thread runs in any interpreter but the main
// one, the only one this module supports: its worker threads, like pybind11, take the GIL through
// `PyGILState_Ensure`, which CPython supports for the main interpreter only (in a sub-interpreter it
// waits for the GIL that its own thread holds). Asks the interpreter alone, taking nothing.
bool refuseSubInterpreter() noexcept {
  if (PyInterpreterState_Get() == PyInterpreterState_Main()) {
    return false;
  }
  PyErr_SetString(PyExc_ImportError,
                  "vornak.comms supports only the main interpreter and cannot be imported in a "
                  "sub-interpreter: its threads take the GIL in the way that CPython supports for the main "
                  "interpreter only.");
  return true;
}

// `_require_main_interpreter()`: raises that ImportError in any interpreter but the main one. The
// package calls it after the import, since a sub-interpreter may be given a copy of the module that
// the main interpreter initialised, without this module's entry point running for it. A plain C
// function, which touches neither pybind11 nor the GIL's thread state.
PyObject* requireMainInterpreter(PyObject* /*module*/, PyObject* /*unused*/) noexcept {
  if (refuseSubInterpreter()) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef requireMainInterpreterDefinition{"_require_main_interpreter", &requireMainInterpreter,
                                             METH_NOARGS, nullptr};

void populate(py::module_& module) {
  module.attr("__doc__") = "Vornak communication protocol bindings";
  module.attr("__version__") = "4.3.0";
  module.attr("__commit_hash__") = vornak::build::commitHash;

  using vornak::logging::Severity;
  py::enum_<Severity>(module, "LogSeverity")
      .value("TRACE", Severity::trace)
      .value("DEBUG", Severity::debug)
      .value("INFO", Severity::info)
      .value("STATUS", Severity::status)
      .value("WARNING", Severity::warning)
      .value("ERROR", Severity::error)
      .export_values();
  // Runs with the GIL held; the logging functions take their own locks.
  module.def(
      "init_logs",
      [](Severity severity) {
        vornak::logging::initLogs("CapnpBindings");
        vornak::logging::setLogLevel(severity, vornak::logging::LogSink::all);
      },
      py::arg("severity") = Severity::info,
      "Initialize the logging system.\n\n"
      "Currently, the default Kaltra logging system is used. The log messages\n"
      "will be logged to the console and the log file (CapnpBindings).\n\n"
      "Args:\n"
      "    severity: The log level to set. (default = INFO)");
  auto requireMain =
      py::reinterpret_steal<py::object>(PyCFunction_New(&requireMainInterpreterDefinition, nullptr));
  if (!requireMain) {
    throw py::error_already_set();
  }
  module.add_object(requireMainInterpreterDefinition.ml_name, requireMain);

  // The binders run in this fixed order: later ones may refer to classes made by earlier ones.
  vornak::python::makeErrorModule(module);
  vornak::python::addPythonBindingsForSchemaLoader(module);
  vornak::python::addPythonBindingsForDynamicValue(module);
  vornak::python::addPythonBindingsForCallback(module);
  vornak::python::addPythonBindingsForContext(module);
  vornak::python::addPythonBindingsForDynamicClient(module);
  vornak::python::addPythonBindingsForDynamicServer(module);
  vornak::python::addPythonBindingsForSerialization(module);
  vornak::python::addPythonBindingsForSchemaCompiler(module);
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__comms() {
  const char* interpreterVersion = Py_GetVersion();
  if (!vornak::python::interpreterVersionMatches(interpreterVersion, compiledPythonVersion)) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, but the interpreter "
                 "version is incompatible: %s.",
                 compiledPythonVersion, interpreterVersion);
    return nullptr;
  }
  // Before anything takes the GIL through `PyGILState_Ensure` (pybind11's internals do).
  if (refuseSubInterpreter()) {
    return nullptr;
  }

  py::detail::get_internals();
  static PyModuleDef moduleDef{};
  auto module = py::module_::create_extension_module("_comms", nullptr, &moduleDef);
  try {
    populate(module);
  } catch (py::error_already_set& e) {
    py::raise_from(e, PyExc_ImportError, "initialization failed");
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
  return module.release().ptr();
}
