#pragma once

#include <string_view>

namespace vornak::python {

// True when the interpreter's version string `interpreterVersion` (as `Py_GetVersion` gives it)
// names the release `compiledFor` ("3.11"): it must begin with that text and the next character
// must not be a digit, so "3.110" is no match for "3.11". Pure; any thread.
bool interpreterVersionMatches(std::string_view interpreterVersion, std::string_view compiledFor);

}  // namespace vornak::python
