#pragma once

// The limits that values keep on their way between Python and Cap'n Proto.
//
// Nesting. Cap'n Proto's reader refuses a struct or list that lies deeper than its nesting limit
// (64 by default) in its message, so a value written deeper could never be read back; conversion
// from Python therefore refuses it with code 5 (`BadRequestError`), and so do the text encoders
// (`to_json`, `str`), which recurse once per level. Levels are counted as the reader decrements its
// limit: the root struct is level 1, and every struct or list reached through a pointer (a struct or
// list field, a list element that is itself a list) and every struct inside a struct list lies one
// level below what holds it, while a group shares the level of its struct. A write counts from where
// its value lands: the level of the struct or list written into, plus the value's own levels; the
// parameters and results of a call count from where they lie in the RPC message that carries them.
// Reading a field needs no limit: it converts one level per access.
//
// Text. Cap'n Proto text is bytes; Python strings and JSON text need well-formed UTF-8, so text
// that is not is refused with code 5, naming where it was found.
//
// Views. A view keeps the Python views read from it, so dropping the root of a deep message
// releases a chain of views; `releaseNestedViews` releases them one after the other rather than in
// one recursion per level.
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
// The level of a message's root struct.
inline constexpr unsigned rootLevel = 1;
// The level of a call's parameters and results in the RPC message that carries them: the message,
// its call or return, the payload, and the payload's content. The peer's reader counts from there.
inline constexpr unsigned rpcPayloadLevel = 4;

// The level of the value of `field` in a struct at `structLevel`: a group shares its struct's level,
// what a pointer leads to lies one below.
inline unsigned levelOf(const capnp::StructSchema::Field& field, unsigned structLevel) {
  return field.getProto().isGroup() ? structLevel : structLevel + 1;
}

// Throws code 5 when a struct or list at `level` of its message lies deeper than `maxNestingDepth`.
void checkNestingLevel(unsigned level);

// A conversion from Python into a struct or list at `level` of its message, running on this thread
// for as long as this lives: the `ConversionLevel`s inside it count from `level`. User code run by
// the conversion (`__index__`, `__iter__`, ...) that starts a conversion of its own starts a count of
// its own, and the outer count is restored when that one ends.
class ConversionTarget {
 public:
  explicit ConversionTarget(unsigned level);
  ~ConversionTarget();
  ConversionTarget(const ConversionTarget&) = delete;
  ConversionTarget& operator=(const ConversionTarget&) = delete;

 private:
  unsigned outer;
};

// One struct or list level below the current one of the conversion running on this thread, for as
// long as it lives; throws code 5 when that level lies deeper than `maxNestingDepth`. Every level
// entered on the thread, re-entrant conversions included, also counts towards a second bound of
// `maxNestingDepth`, which bounds the stack that conversions within one another take.
class ConversionLevel {
 public:
  ConversionLevel();
  // The level of the value of `field` of the struct at the current level (`levelOf`): none for a
  // group.
  explicit ConversionLevel(const capnp::StructSchema::Field& field);
  ~ConversionLevel();
  ConversionLevel(const ConversionLevel&) = delete;
  ConversionLevel& operator=(const ConversionLevel&) = delete;

 private:
  void enter();

  // The levels entered: 0 or 1.
  unsigned levels = 0;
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
