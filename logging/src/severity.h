#pragma once
// Severities of log records and the names of the sinks a level applies to.
//
// Everything here is constant data or a pure function: callable from any thread at any time,
// including while the process exits (worker threads may still log then).

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace vornak::logging {

// Ordered from least to most severe. Sink filters compare the numeric values (a record passes when
// its severity is at least the level), so the order is part of the contract. Values outside 0 to 6
// can occur (a severity read from JSON is not validated); their name is empty.
enum class Severity : std::int32_t {
  trace = 0,
  debug = 1,
  info = 2,
  status = 3,
  warning = 4,
  error = 5,
  fatal = 6,
};

// Where a level setting applies; `all` sets every sink's level and the general level.
enum class LogSink { all = 0, console = 1, file = 2, syslog = 3 };

// The name that log lines and JSON output show ("trace" ... "fatal"); empty outside 0 to 6.
std::string toString(Severity severity);

// Writes the name (the empty name for an out-of-range value, so width and fill still apply).
std::ostream& operator<<(std::ostream& stream, Severity severity);

// Reads one whitespace-delimited word as a name or a single digit. A word that does not convert
// sets failbit and leaves `severity` unchanged; nothing is thrown.
std::istream& operator>>(std::istream& stream, Severity& severity);

// Calls `visit` for the seven severities from trace to fatal with their names. An empty function
// raises std::bad_function_call at the first call.
void forEachSeverity(const std::function<void(Severity, std::string_view)>& visit);

}  // namespace vornak::logging

namespace vornak {

// True exactly for 0 to 6.
bool isValidLogSeverity(int value);

// Text-to-value conversion of an enumeration; specialised per enumeration next to it.
template <typename T>
struct FromStringConverter;

// Constant (value, name) table of an enumeration; specialised per enumeration next to it.
template <typename T>
struct EnumStringMapping;

template <>
struct FromStringConverter<logging::Severity> {
  // A severity name (exact, case-sensitive) or a single digit 0 to 6; anything else gives nothing.
  static std::optional<logging::Severity> fromString(std::string_view text);
};

template <>
struct EnumStringMapping<logging::LogSink> {
  struct Entry {
    logging::LogSink value;
    std::string_view name;
  };
  Entry mapping[4];

  // Constant data: valid for the whole life of the process.
  static const EnumStringMapping& get();
};

template <>
struct FromStringConverter<logging::LogSink> {
  // "all", "console", "file" or "syslog", byte for byte; anything else gives nothing. Never throws.
  static std::optional<logging::LogSink> fromString(std::string_view text);
};

}  // namespace vornak
