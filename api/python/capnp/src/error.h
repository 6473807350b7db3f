#pragma once

#include "api/python/capnp/src/python_capnp_errc.h"

#include <capnp/dynamic.h>
#include <kj/function.h>
#include <pybind11/pybind11.h>

#include <exception>
#include <string>
#include <utility>

namespace vornak::python {

// Creates the submodule `errors` of `parent` with its nine exception classes (made once per
// process and kept until exit), registers the module-local translator that turns
// `vornak::Exception` and `kj::Exception` escaping a binding into those classes, and makes every
// text of the system that quotes a Python error (log records, exception messages) quote it as
// `describePythonError` does. Python thread, GIL held; a Python failure propagates as
// `pybind11::error_already_set`.
void makeErrorModule(pybind11::module_& parent);

// A new instance of the class chosen for `error`, called with the exception's message; a null
// pointer gives a `BaseError` with an empty message. Out of memory is Python's own `MemoryError`,
// whoever ran out: `std::bad_alloc`, a Python `MemoryError` raised for the worker (with its own
// message), KJ's report of memory refused and the code `PythonCapnpErrc::MemoryError` that stands
// for it (with the text of `describeForPython`, which names what could not be allocated). Any
// other Python error is a `BaseError` with the text of `describePythonError`. The module's
// exception translator chooses the same way. GIL held.
pybind11::object makeErrorObject(std::exception_ptr error);

// "Type: message" of the Python exception `error` (the type's name alone when the message is empty
// or its `__str__` fails), without the traceback that `error_already_set::what()` appends: the text
// of a Python error that leaves the process, or goes into a message that may, tells nothing of the
// files and stack of this one. The text is one line, as `escapeErrorText` makes it: a record or a
// message that quotes it stays one, and a NUL of the message cuts nothing; a lone surrogate reads
// as Python escapes it ("\udc80"). GIL held; never raises.
std::string describePythonError(const pybind11::handle& error) noexcept;
// The same for a caught Python error, on any thread: it takes the GIL when the thread does not hold
// it, and while the interpreter finalizes (when such a thread must not take it) gives the type's
// name alone. Any Python error pending on the thread is left as it was.
std::string describePythonError(const pybind11::error_already_set& error) noexcept;

// `error`, or, for a lack of memory, the system's `PythonCapnpErrc::MemoryError` with a text that
// says what could not be made: where the error names nothing (`std::bad_alloc`, Python's bare
// `MemoryError`, pybind11's failure to make an object, which leaves that error pending and is
// cleared here) "Out of memory: <what()>"; else its own text (KJ's refused segment, a copy of given
// items). So no caller reads "std::bad_alloc", nor mistakes the lack for an error of its input.
// GIL held.
std::exception_ptr lackOfMemoryNamed(std::exception_ptr error, kj::FunctionParam<std::string()> what);

// Runs `make`; what it throws goes on as `lackOfMemoryNamed` gives it. GIL held.
template <typename Make>
decltype(auto) namingLackOfMemory(kj::FunctionParam<std::string()> what, Make&& make) {
  try {
    return std::forward<Make>(make)();
  } catch (...) {
    std::rethrow_exception(lackOfMemoryNamed(std::current_exception(), what));
  }
}

// Raises the error carried by an `Error` struct of the common error schema (the `err` member of a
// generic result) as a `vornak::Exception` whose code is the error's kind number read as a
// `PythonCapnpErrc`, and code 2 (`BaseError`) for a kind that the error's schema does not name; a
// struct that cannot be read raises code 2 "Unable to parse server error (...)". The message, the
// peer's text, is quoted one line, as `escapeErrorText` makes it.
[[noreturn]] void rethrowError(capnp::DynamicStruct::Reader error);

}  // namespace vornak::python
