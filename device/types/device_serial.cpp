/*
 * Converts device serials between number and text, and defines the node-path patterns. Strings,
 * paths and streams all go through the same parser, which strips an optional prefix and then
 * insists on plain digits. Only the number is kept from parsing; the text form is derived from it
 * on first request and cached in the object.
 */
#include "device/types/device_serial.h"

#include "core/exception.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <istream>
#include <ostream>

namespace vornak {

namespace {

constexpr const char* deviceSerialPrefix = "DEV";
// Must stay equal to the length of the prefix above, because parsing cuts off this many
// characters.
constexpr std::size_t deviceSerialPrefixLength = 3;

constexpr auto regexFlags = boost::regex::perl | boost::regex::icase;

// `digits` is what follows an optional prefix of `input`; the messages name the whole input, since
// the rest alone would confuse ("DEV" is not an empty serial but an invalid one).
DeviceSerial::SerialNumber parseDigits(const std::string& digits, const std::string& input) {
  if (input.empty()) {
    throwError(QN_ERROR_GENERAL, "Empty device serial supplied.");
  }
  // Only ASCII digits: a sign or blank that the number conversion would accept has no place here.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throwError(QN_ERROR_GENERAL, "Invalid device serial supplied ('{}').", input);
  }
  // The digit check has already passed, so what can still fail here is the range: a number above
  // 4294967295 throws boost::bad_lexical_cast, not Exception.
  return boost::lexical_cast<DeviceSerial::SerialNumber>(digits);
}

DeviceSerial::SerialNumber parseSerial(const std::string& text) {
  // "dEv0042" passes "0042" on and yields 42.
  if (boost::istarts_with(text, deviceSerialPrefix)) {
    return parseDigits(text.substr(deviceSerialPrefixLength), text);
  }
  return parseDigits(text, text);
}

}  // namespace

// None of these patterns is anchored at its end, so a search also accepts longer paths. They are
// namespace-scope objects with run-time construction, so static initialisers in other source files
// must not rely on them being ready.
const boost::regex isDevicePath("^/dev[0-9]+/", regexFlags);
const boost::regex isDeviceOrServerPath("^(/dev[0-9]+/|/qn/)", regexFlags);
const boost::regex isDemodSignal("^/dev[0-9]+/demods/[0-9]+/sample", regexFlags);
const boost::regex isAuxInSignal("^/dev[0-9]+/auxins/[0-9]+/sample", regexFlags);
const boost::regex isImpSignal("^/dev[0-9]+/imps/[0-9]+/sample", regexFlags);
const boost::regex isCntSignal("^/dev[0-9]+/cnts/[0-9]+/sample", regexFlags);
const boost::regex isTriggerStreamsSignal("^/dev[0-9]+/triggers/streams/[0-9]+/sample", regexFlags);
const boost::regex isPid("^/dev[0-9]+/pids/[0-9]+/stream/(error|shift|value)", regexFlags);
const boost::regex isPidVector("/dev[0-9]+/pids/[0-9]+/stream/sample", regexFlags);
const boost::regex isBoxcar("^/dev[0-9]+/boxcars/[0-9]+/sample", regexFlags);
const boost::regex isBoxcarVector("/dev[0-9]+/boxcars/[0-9]+/stream/sample", regexFlags);

// The cached text stays empty, so the spelling of the input is not preserved.
DeviceSerial::DeviceSerial(const std::string& text) : number_(parseSerial(text)) {}

DeviceSerial DeviceSerial::fromPath(std::string_view path) {
  const auto tokens = tokenizePath(path);
  if (tokens.empty()) {
    throwError(QN_ERROR_GENERAL, "Can't extract device serial from path {}", path);
  }
  // str() copies the segment, so the serial keeps no reference to `path`.
  return DeviceSerial(tokens.front().str());
}

std::string DeviceSerial::toString() const {
  // The prefix makes a built text non-empty even for number 0, so emptiness reliably means "not
  // built yet".
  if (text_.empty()) {
    text_ = deviceSerialPrefix + std::to_string(number_);
  }
  return text_;
}

std::string DeviceSerial::toStringLowerCase() const {
  return boost::algorithm::to_lower_copy(toString());
}

void DeviceSerial::print(std::ostream& stream) const {
  stream << toString();
}

void DeviceSerial::swap(DeviceSerial& other) noexcept {
  // Number and cached text must move together, or a serial would print the other one's number.
  std::swap(number_, other.number_);
  text_.swap(other.text_);
}

std::string toString(const DeviceSerial& serial) {
  return serial.toString();
}

std::ostream& operator<<(std::ostream& stream, const DeviceSerial& serial) {
  serial.print(stream);
  return stream;
}

std::istream& operator>>(std::istream& stream, DeviceSerial& serial) {
  std::string word;
  stream >> word;
  // Parsing finishes before the assignment, so a throw leaves `serial` as it was. Assigning a
  // fresh object also discards text cached for the old number.
  serial = DeviceSerial(word);
  return stream;
}

}  // namespace vornak
