#pragma once

// The limits that values keep on their way between Python and Cap'n Proto.
//
// Nesting. Conversion from Python and the text encoders (`to_json`, `str`) recurse once per struct
// or list level, so a value nested some thousands of levels deep would overflow the stack. Both
// refuse a value that nests deeper than `maxNestingDepth` levels with code 5 (`BadRequestError`).
// Levels are counted as Cap'n Proto's readers count them: the value itself is level 1, and every
// struct or list reached through a pointer (a struct or list field, a list element that is itself a
// list) adds one, while the structs inside a struct list and groups share the level of what holds
// them. A message that Python writes within the limit therefore reads back with Cap'n Proto's
// default reader options (nesting limit 64), over RPC as well. Reading a field needs no limit: it
// converts one level per access.
//
// Text. Cap'n Proto text is bytes; Python strings and JSON text need well-formed UTF-8, so text
// that is not is refused with code 5, naming where it was found.
//
// Views. A view keeps the Python views read from it, so dropping the root of a message built some
// thousands of levels deep through views would release them all in one recursion;
// `releaseNestedViews` releases them one after the other instead.
//
// Everything here runs on the thread that converts; nothing is shared between threads.

#include <capnp/dynamic.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace vornak::python {

inline constexpr unsigned maxNestingDepth = 64;

// One struct or list level of the conversion from Python running on this thread, for as long as it
// lives; throws code 5 when it would be level `maxNestingDepth` + 1. User code run inside a
// conversion (`__index__`, `__iter__`, ...) that starts another conversion continues the count, so
// re-entrant conversions are bounded too.
class ConversionLevel {
 public:
  ConversionLevel();
  ~ConversionLevel();
  ConversionLevel(const ConversionLevel&) = delete;
  ConversionLevel& operator=(const ConversionLevel&) = delete;
};

// The offset of the first byte at which `text` stops being well-formed UTF-8 (no overlong forms, no
// encoded surrogates, nothing above U+10FFFF: what Python's codec accepts), or none.
std::optional<std::size_t> invalidUtf8Offset(std::string_view text);

// Throws code 5 "{where} is not valid UTF-8 text (invalid byte at offset {offset})."
[[noreturn]] void raiseInvalidText(std::string_view where, std::size_t offset);

// Throws code 5 unless `value` can be shown as text: nested at most `maxNestingDepth` levels, every
// Text inside it well-formed UTF-8, and no capability inside it (a set interface field, or a list of
// interfaces that is not empty: they are refused by type, without reading them). The error names the offending field by its path from
// `value` ("inners[2].label"). The walk itself descends at most `maxNestingDepth` levels.
void checkEncodable(capnp::DynamicValue::Reader value);

// Drops `views` without recursing once per nesting level: views that their release drops in turn
// (through the destructors of the value classes, which call this) are queued and released by the
// outermost call on this thread, one after the other. Python thread, GIL held.
void releaseNestedViews(std::vector<pybind11::object> views);

}  // namespace vornak::python
