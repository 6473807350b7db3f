#pragma once

#include <boost/system/error_code.hpp>
#include <kj/exception.h>

#include <string>

namespace vornak::python {

// Error codes of the Python layer, category "qn:pycapnp". 0 to 9 carry the numbers of
// `ErrorKind` (and of the common schema's error kind, which `rethrowError` relies on); 100 to 103
// are the layer's own and reach Python as the built-in ValueError, `errors.DisconnectError`, and the
// built-in KeyError and MemoryError.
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
  MemoryError = 103,
};

// The code's value in the one "qn:pycapnp" category. Pure; any thread.
boost::system::error_code make_error_code(PythonCapnpErrc code) noexcept;

// Whether `exception` is KJ's report of a system call that this process made and that failed for
// lack of memory (ENOMEM), as Cap'n Proto's message builder reports a segment that it cannot
// allocate, or the failure of a question whose answer this process could not allocate (see
// `PeerBoundedMessageStream::unallocatedAnswer`). A peer's exception that says the same as a system
// call is not one: the peer ran out, not this process. Pure; any thread.
bool isOutOfMemory(const kj::Exception& exception) noexcept;

// The code with which a KJ failure is handed to Python: by its type, except that a lack of memory
// (`isOutOfMemory`) is `MemoryError`. Pure; any thread.
PythonCapnpErrc getPythonCapnpErrc(const kj::Exception& exception) noexcept;

// A KJ failure's description as a record or an error text quotes it: whole, past any NUL, and one
// line, as `escapeErrorText` makes it, since it may be a peer's text (the reason it gave for a
// failed call or for ending the connection) or a Python error's. Any thread; throws only
// `std::bad_alloc`.
std::string quotedDescription(const kj::Exception& exception);

// The text with which a KJ failure is handed to Python: its `quotedDescription`, except that a lack
// of memory names what could not be allocated ("Out of memory: a message segment of 268435457 words
// (2147483656 bytes) could not be allocated."). Any thread; throws only `std::bad_alloc`.
std::string describeForPython(const kj::Exception& exception);

}  // namespace vornak::python

template <>
struct boost::system::is_error_code_enum<vornak::python::PythonCapnpErrc> : std::true_type {};
