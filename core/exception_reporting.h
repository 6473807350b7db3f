#pragma once

// Turning a caught exception of any kind into text or into the system's own `Exception`, for the
// places that must not let an exception escape (destructors, cleanup guards, background tasks).
// Every function dispatches in one order: `Exception`, `kj::Exception`, a Boost exception, a
// standard exception, anything else. None of them logs (the logging library reports its own
// failures through them); none keeps state, so all may run on any thread.

#include "core/exception.h"

#include <exception>
#include <optional>
#include <string>

namespace vornak {

// `error` as an `Exception`: an `Exception` (or subclass) is copied as the base class, keeping code,
// message and throw site; a `kj::Exception` becomes its type's "kj" code with "Unexpected exception
// occurred: " and the description; a standard exception gets "std::exception occurred: " and its
// text; anything else "Unexpected exception occurred.". `error` must not be null. Throws only on
// memory exhaustion.
Exception toException(std::exception_ptr error);

// "Exception: " and the message of the innermost nested exception, followed by a line feed,
// "Source: ", the source file's path below the source tree and ":" and the line when it was thrown
// with a throw site. Throws only on memory exhaustion.
std::string diagnosticInfo(const Exception& error);

// How an error of a layer above the core reads where its `what()` tells more than the error: the
// Python layer's errors, whose `what()` pybind11 makes "Type: message" followed by the Python stack,
// read "Type: message" alone. The function gives the text, or nothing for an error not of its kind;
// it may be called on any thread and must not throw. The layer sets it once as it starts, before
// any thread describes an error; the texts below use it for standard exceptions.
using ForeignErrorText = std::optional<std::string> (*)(const std::exception& error) noexcept;
void setForeignErrorText(ForeignErrorText text) noexcept;

// The full text of any exception: the above for an `Exception`, KJ's text form for a
// `kj::Exception`, Boost's diagnostic information for Boost and standard exceptions (a foreign
// error's text for one). Empty for a null pointer, an exception of any other type, or when building
// the text fails.
std::string diagnosticInfo(std::exception_ptr error);
std::string currentExceptionDiagnosticInfo();

// The bare message: `what()` (a foreign error's text), or a KJ exception's description (Boost's
// diagnostic information for a Boost exception that is not an `Exception`). Empty for a null
// pointer, an exception of any other type, or when building the text fails.
std::string extractMessage(std::exception_ptr error);
std::string extractCurrentExceptionMessage();

namespace detail {

// Writes "Exception caught", " in " and `context` (when not null), ": " and the exception's text as
// one line to `std::clog`, for the places where the logging system itself cannot be trusted. A
// system `Exception` is written with Boost's full diagnostic text (throw site and message), a
// standard exception with `what()` (a foreign error's text). A null `error` writes nothing.
// `inDestructor` is accepted so that destructors can say where they call from; it changes nothing.
// Never throws: a failure drops the line.
void logExceptionToClog(std::exception_ptr error, const char* context, bool inDestructor) noexcept;

}  // namespace detail

}  // namespace vornak
