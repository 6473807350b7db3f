#pragma once
// Python names and literals made from what a compiled schema holds: class and constant names from
// Cap'n Proto display names, and string-literal bodies from arbitrary bytes.
//
// Everything here is a pure function: callable from any thread; the regular expressions behind the
// name conversions are built once, on first use, under the thread-safe initialisation of
// function-local statics.

#include <string>
#include <string_view>

namespace vornak::python::detail {

// The Python class name of a schema node: the part of the display name after the first ".capnp:"
// (the whole name when there is none), "Capnp" in front for nodes of "capnp/..." files, and every
// character other than an ASCII letter or digit that is followed by a letter dropped while that
// letter is upper-cased ("schema.capnp:Calc.evaluate$Params" gives "CalcEvaluateParams").
// The result is always a usable Python identifier: characters that would still not fit one become
// "_", a leading digit gets a "_" in front, and a Python keyword gets one behind ("None_"). Only an
// empty display name gives an empty name.
std::string convertDisplayName(const std::string& displayName);

// The Python name of a module-level constant: the same part of the display name ("Capnp." in front
// for "capnp/..." files), split at lower-to-upper case boundaries, every run of other characters
// made one "_", upper-cased ("schema.capnp:maxValue" gives "MAX_VALUE"). A leading digit gets a
// "_" in front, so that the name is a Python identifier.
std::string convertConstName(const std::string& displayName);

// True for the reserved words of Python 3, which no generated class body or signature may use as
// a name ("from", "in", "None", ...). Soft keywords ("match", "type") are ordinary names.
bool isPythonKeyword(std::string_view name);

// The body of a double-quoted Python string literal (without the quotes) that reads back as
// `text`: tab, line feed and carriage return as \t, \n and \r, the double quote and the backslash
// behind a backslash, every other control byte and 0x7F as \xNN. Well-formed UTF-8 sequences are
// copied unchanged. A byte that is no part of one is written as \xNN too (Python reads it as the
// code point of that number): the generated source must stay valid UTF-8 to be importable at all.
std::string escapePythonText(std::string_view text);

// `escapePythonText` between double quotes: a complete Python string literal.
std::string quotePythonText(std::string_view text);

}  // namespace vornak::python::detail
