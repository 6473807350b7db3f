/*
 * Converts severities and sink names to and from text by means of two constant tables. A
 * severity's number is its index in the name array, so the array must keep the order of the
 * enumeration. Text goes through one internal converter that throws on failure; the stream
 * operator turns that into failbit, and `fromString` turns it into an empty result.
 */
#include "logging/src/severity.h"

#include <boost/throw_exception.hpp>

#include <array>
#include <istream>
#include <ostream>
#include <stdexcept>

namespace vornak::logging {
namespace {

// Constant data, so that threads still logging while the process exits never read a destroyed table;
// the name-to-severity look-up searches the same array.
constexpr std::array<const char*, 7> severityToNameMap{"trace",   "debug", "info", "status",
                                                       "warning", "error", "fatal"};

// Called with one character, so the value is 0 to 9: "5" gives error, while "7" is past the end
// and raises std::out_of_range. A character that is not a digit makes std::stoi throw
// std::invalid_argument.
Severity toSeverityFromNumeral(const std::string& text) {
  const int value = std::stoi(text, nullptr, 10);
  if (static_cast<unsigned>(value) < severityToNameMap.size()) {
    return static_cast<Severity>(value);
  }
  boost::throw_exception(std::out_of_range("Severity number is out of the valid range."),
                         BOOST_CURRENT_LOCATION);
}

Severity toSeverityFromName(const std::string& text) {
  for (std::size_t i = 0; i < severityToNameMap.size(); ++i) {
    // Compares contents, not pointers, because `text` is a std::string.
    if (text == severityToNameMap[i]) {
      return static_cast<Severity>(i);
    }
  }
  boost::throw_exception(std::out_of_range("Unknown severity name."), BOOST_CURRENT_LOCATION);
}

// A single character is a numeral; anything else is a name.
Severity toSeverityFromString(const std::string& text) {
  // No severity name is one character long, so the two forms cannot clash. Empty text and "03" are
  // looked up as names and fail there.
  return text.size() == 1 ? toSeverityFromNumeral(text) : toSeverityFromName(text);
}

}  // namespace

std::string toString(Severity severity) {
  // The unsigned conversion turns -1 into 4294967295, so one comparison rejects negative and too
  // large values alike.
  const auto index = static_cast<std::uint32_t>(severity);
  return index < severityToNameMap.size() ? severityToNameMap[index] : "";
}

std::ostream& operator<<(std::ostream& stream, Severity severity) {
  // Goes through a string so that a width set on the stream pads the name as a whole.
  return stream << toString(severity);
}

std::istream& operator>>(std::istream& stream, Severity& severity) {
  std::string word;
  if (stream >> word) {
    try {
      // The assignment happens only after a successful conversion, which keeps the old value on
      // failure. When no word could be read, the extraction itself has already set failbit.
      severity = toSeverityFromString(word);
    } catch (const std::exception&) {
      stream.setstate(std::ios_base::failbit);
    }
  }
  return stream;
}

void forEachSeverity(const std::function<void(Severity, std::string_view)>& visit) {
  for (std::size_t i = 0; i < severityToNameMap.size(); ++i) {
    visit(static_cast<Severity>(i), severityToNameMap[i]);
  }
}

}  // namespace vornak::logging

namespace vornak {

bool isValidLogSeverity(int value) {
  // The 7 repeats the size of the name array and must change with it.
  return static_cast<unsigned>(value) < 7U;
}

std::optional<logging::Severity> FromStringConverter<logging::Severity>::fromString(std::string_view text) {
  try {
    // Copies the text because std::stoi needs a std::string.
    return logging::toSeverityFromString(std::string(text));
  } catch (const std::out_of_range&) {
    return std::nullopt;
  } catch (const std::invalid_argument&) {
    // A single character that is not a digit: as unknown as a wrong name.
    return std::nullopt;
  }
}

const EnumStringMapping<logging::LogSink>& EnumStringMapping<logging::LogSink>::get() {
  // Being constexpr, the table needs no initialisation at run time and no destruction, so the
  // returned reference stays usable during exit.
  static constexpr EnumStringMapping table{{{logging::LogSink::all, "all"},
                                            {logging::LogSink::console, "console"},
                                            {logging::LogSink::file, "file"},
                                            {logging::LogSink::syslog, "syslog"}}};
  return table;
}

std::optional<logging::LogSink> FromStringConverter<logging::LogSink>::fromString(std::string_view text) {
  for (const auto& entry : EnumStringMapping<logging::LogSink>::get().mapping) {
    if (entry.name == text) {
      return entry.value;
    }
  }
  return std::nullopt;
}

}  // namespace vornak
