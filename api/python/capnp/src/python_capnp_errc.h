#pragma once

#include <boost/system/error_code.hpp>
#include <kj/exception.h>

namespace vornak::python {

// Error codes of the Python layer, category "qn:pycapnp". 0 to 9 carry the numbers of
// `ErrorKind` (and of the common schema's error kind, which `rethrowError` relies on); 100 to 102
// are the layer's own and reach Python as the built-in ValueError, DisconnectError and KeyError.
enum class PythonCapnpErrc : int {
  Ok = 0,
  Cancelled = 1,
  RuntimeError = 2,
  NotFound = 3,
  Overwhelmed = 4,
  BadRequest = 5,
  Unimplemented = 6,
  Internal = 7,
  Unavailable = 8,
  Timeout = 9,
  ValueError = 100,
  DisconnectError = 101,
  KeyError = 102,
};

// The code's value in the one "qn:pycapnp" category. Pure; any thread.
boost::system::error_code make_error_code(PythonCapnpErrc code) noexcept;

// The code with which a KJ failure of the RPC layer is handed to Python. Pure; any thread.
PythonCapnpErrc getPythonCapnpErrc(const kj::Exception& exception) noexcept;

}  // namespace vornak::python

template <>
struct boost::system::is_error_code_enum<vornak::python::PythonCapnpErrc> : std::true_type {};
