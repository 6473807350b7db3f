#include "api/python/capnp/src/error.h"

#include "api/python/capnp/src/asyncio/gil.h"
#include "core/error_kind.h"
#include "core/exception.h"
#include "core/exception_reporting.h"
#include "core/exceptions.h"
#include "core/peer_text.h"

#include <pybind11/gil_safe_call_once.h>

#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace vornak::python {
namespace {

namespace py = pybind11;
using ClassStore = py::gil_safe_call_once_and_store<py::object>;

// Filled by the first module initialisation and never emptied: the classes outlive every module
// object, so exceptions raised during interpreter shutdown still find them.
ClassStore baseErrorStorage;
ClassStore cancelledErrorStorage;
ClassStore notFoundErrorStorage;
ClassStore overwhelmedErrorStorage;
ClassStore unimplementedErrorStorage;
ClassStore badRequestErrorStorage;
ClassStore timeoutErrorStorage;
ClassStore unavailableErrorStorage;
ClassStore disconnectErrorStorage;

void makeClass(ClassStore& store, py::module_& errors, const char* name, py::handle base) {
  const auto& cls = store
                        .call_once_and_store_result([&errors, name, base]() {
                          const auto fullName =
                              py::str(errors.attr("__name__")).cast<std::string>() + "." + name;
                          PyObject* type = PyErr_NewException(fullName.c_str(), base.ptr(), nullptr);
                          if (type == nullptr) {
                            throw py::error_already_set();
                          }
                          return py::reinterpret_steal<py::object>(type);
                        })
                        .get_stored();
  errors.attr(name) = cls;
}

py::object classOf(ClassStore& store) {
  return store.get_stored();
}

// The text that a Python program sees for `error`: the exception's message, a KJ failure's as
// `describeForPython` words it, and a Python `MemoryError`'s own message (not its type and traceback).
std::string textOf(std::exception_ptr error) {
  if (!error) {
    return {};
  }
  try {
    std::rethrow_exception(error);
  } catch (const kj::Exception& e) {
    return describeForPython(e);
  } catch (const py::error_already_set& e) {
    if (e.matches(PyExc_MemoryError)) {
      try {
        return py::str(e.value()).cast<std::string>();
      } catch (const py::error_already_set&) {
        return {};  // a message that cannot be made leaves none
      }
    }
  } catch (...) {
  }
  return extractMessage(error);
}

// The exception's message as a Python string. Messages may quote bytes from the network that are no
// UTF-8; those are shown as escapes rather than making the error itself fail to convert.
py::str messageOf(std::exception_ptr error) {
  const std::string message = textOf(error);
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
  if (text == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::str>(text);
}

py::object getErrorClassFromErrc(PythonCapnpErrc code) {
  switch (code) {
    case PythonCapnpErrc::Cancelled:
      return classOf(cancelledErrorStorage);
    case PythonCapnpErrc::NotFound:
      return classOf(notFoundErrorStorage);
    case PythonCapnpErrc::Overwhelmed:
      return classOf(overwhelmedErrorStorage);
    case PythonCapnpErrc::BadRequest:
      return classOf(badRequestErrorStorage);
    case PythonCapnpErrc::Unimplemented:
      return classOf(unimplementedErrorStorage);
    case PythonCapnpErrc::Unavailable:
      return classOf(unavailableErrorStorage);
    case PythonCapnpErrc::Timeout:
      return classOf(timeoutErrorStorage);
    case PythonCapnpErrc::ValueError:
      return py::reinterpret_borrow<py::object>(PyExc_ValueError);
    case PythonCapnpErrc::DisconnectError:
      return classOf(disconnectErrorStorage);
    case PythonCapnpErrc::KeyError:
      return py::reinterpret_borrow<py::object>(PyExc_KeyError);
    case PythonCapnpErrc::MemoryError:
      return py::reinterpret_borrow<py::object>(PyExc_MemoryError);
    default:
      return classOf(baseErrorStorage);
  }
}

py::object getErrorClassFromKind(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::cancelled:
      return classOf(cancelledErrorStorage);
    case ErrorKind::notFound:
      return classOf(notFoundErrorStorage);
    case ErrorKind::overwhelmed:
      return classOf(overwhelmedErrorStorage);
    case ErrorKind::badRequest:
      return classOf(badRequestErrorStorage);
    case ErrorKind::unimplemented:
      return classOf(unimplementedErrorStorage);
    case ErrorKind::unavailable:
      return classOf(unavailableErrorStorage);
    case ErrorKind::timeout:
      return classOf(timeoutErrorStorage);
    default:
      return classOf(baseErrorStorage);
  }
}

bool isPythonCapnpCode(const boost::system::error_code& code) {
  return code.category() == make_error_code(PythonCapnpErrc::Ok).category();
}

py::object getErrorClass(std::exception_ptr error) {
  if (!error) {
    return classOf(baseErrorStorage);
  }
  try {
    std::rethrow_exception(error);
  } catch (const QNIOException&) {
    return classOf(unavailableErrorStorage);
  } catch (const Exception& e) {
    const auto code = e.code();
    if (isPythonCapnpCode(code)) {
      return getErrorClassFromErrc(static_cast<PythonCapnpErrc>(code.value()));
    }
    return getErrorClassFromKind(getKind(e));
  } catch (const kj::Exception& e) {
    return getErrorClassFromErrc(getPythonCapnpErrc(e));
  } catch (const std::bad_alloc&) {
    return py::reinterpret_borrow<py::object>(PyExc_MemoryError);
  } catch (const py::error_already_set& e) {
    // Python ran out of memory for the worker (converting arguments, say): the same lack of memory.
    return e.matches(PyExc_MemoryError) ? py::reinterpret_borrow<py::object>(PyExc_MemoryError)
                                        : classOf(baseErrorStorage);
  } catch (...) {
    return classOf(baseErrorStorage);
  }
}

// How the system's texts quote a Python error (see `setForeignErrorText`): pybind11's `what()`
// follows the error with the Python stack, over several lines.
std::optional<std::string> pythonErrorText(const std::exception& error) noexcept {
  const auto* python = dynamic_cast<const py::error_already_set*>(&error);
  if (python == nullptr) {
    return std::nullopt;
  }
  return describePythonError(*python);
}

// The UTF-8 text of the Python string `text`. A lone surrogate, which UTF-8 cannot hold, becomes
// Python's own escape of it ("\udc80"), so that a message holding one is still quoted. GIL held;
// a Python failure propagates.
std::string utf8Of(const py::handle& text) {
  const auto bytes =
      py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
  if (!bytes) {
    throw py::error_already_set();
  }
  return {PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

void translateException(std::exception_ptr error) {
  if (!error) {
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const Exception&) {
  } catch (const kj::Exception&) {
  }
  // Only the system's own and KJ's exceptions get here; every other kind left the block above and
  // goes on to pybind11's own translators.
  const auto cls = getErrorClass(error);
  PyErr_SetObject(cls.ptr(), messageOf(error).ptr());
}

}  // namespace

void makeErrorModule(py::module_& parent) {
  auto errors = parent.def_submodule("errors", "Exception classes.");
  makeClass(baseErrorStorage, errors, "BaseError", PyExc_RuntimeError);
  const auto base = classOf(baseErrorStorage);
  makeClass(cancelledErrorStorage, errors, "CancelledError", base);
  makeClass(notFoundErrorStorage, errors, "NotFoundError", base);
  makeClass(overwhelmedErrorStorage, errors, "OverwhelmedError", base);
  makeClass(unimplementedErrorStorage, errors, "UnimplementedError", base);
  makeClass(badRequestErrorStorage, errors, "BadRequestError", base);
  makeClass(timeoutErrorStorage, errors, "TimeoutError", base);
  makeClass(unavailableErrorStorage, errors, "UnavailableError", base);
  makeClass(disconnectErrorStorage, errors, "DisconnectError", base);
  py::register_local_exception_translator(&translateException);
  setForeignErrorText(&pythonErrorText);
}

py::object makeErrorObject(std::exception_ptr error) {
  return getErrorClass(error)(messageOf(error));
}

std::string describePythonError(const py::handle& error) noexcept {
  try {
    std::string text = utf8Of(py::type::of(error).attr("__name__"));
    try {
      const auto message = utf8Of(py::str(error));
      if (!message.empty()) {
        text += ": " + message;
      }
    } catch (const py::error_already_set&) {
      // A message that cannot be made leaves the name.
    }
    return escapeErrorText(text);
  } catch (...) {
    return "Python error";
  }
}

std::string describePythonError(const py::error_already_set& error) noexcept {
  try {
    std::optional<GilScopedAcquire> gil;
    if (!holdsGil()) {
      if (isFinalizing()) {
        // The type's name needs no GIL: the error holds the type, and its name never changes.
        const std::string_view name = reinterpret_cast<PyTypeObject*>(error.type().ptr())->tp_name;
        return escapeErrorText(name.substr(name.rfind('.') + 1));
      }
      gil.emplace();
    }
    const py::error_scope pending;
    return describePythonError(error.value());
  } catch (...) {
    return "Python error";
  }
}

std::exception_ptr lackOfMemoryNamed(std::exception_ptr error, kj::FunctionParam<std::string()> what) {
  std::string named;
  try {
    std::rethrow_exception(error);
  } catch (const kj::Exception& e) {
    if (!isOutOfMemory(e)) {
      return error;
    }
    named = describeForPython(e);
  } catch (const std::bad_alloc&) {
  } catch (const py::error_already_set& e) {
    if (!e.matches(PyExc_MemoryError)) {
      return error;
    }
    named = textOf(error);
  } catch (...) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError) == 0) {
      return error;
    }
    PyErr_Clear();
  }
  return std::make_exception_ptr(
      Exception(PythonCapnpErrc::MemoryError, named.empty() ? "Out of memory: " + what() : std::move(named)));
}

void rethrowError(capnp::DynamicStruct::Reader error) {
  auto code = PythonCapnpErrc::RuntimeError;
  std::string message;
  try {
    const auto kind = error.get("kind").as<capnp::DynamicEnum>();
    // A kind that the schema does not name (a newer peer's, or a stray number) is an unknown
    // error: read as a code, it could pick one of the layer's own codes above 9, such as the
    // built-in ValueError or KeyError.
    if (kind.getEnumerant() != nullptr) {
      code = static_cast<PythonCapnpErrc>(kind.getRaw());
    }
    const auto text = error.get("message").as<capnp::Text>();
    message.assign(text.begin(), text.end());
  } catch (const kj::Exception& e) {
    const std::string_view description(e.getDescription().cStr(), e.getDescription().size());
    throwError(PythonCapnpErrc::RuntimeError, "Unable to parse server error ({})", description);
  }
  throwError(code, "{}", escapeErrorText(message));
  __builtin_unreachable();  // throwError never returns; clang cannot see it through the constructor
}

}  // namespace vornak::python
