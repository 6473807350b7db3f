#pragma once

// Device serial numbers: the number of one instrument with its text form "DEV" followed by the
// number, parsed leniently from user input and from node paths.

#include <boost/range/iterator_range.hpp>
#include <boost/regex.hpp>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace vornak {

// A device serial. A value type: copy it freely. Equality and order look at the number only.
//
// Thread safety: `toString` fills the kept text on first use without locking, so a serial shared
// between threads must have its text built before it is shared (or be copied per thread).
class DeviceSerial {
 public:
  using SerialNumber = std::uint32_t;

  explicit DeviceSerial(SerialNumber number) noexcept : number_(number) {}

  // Parses "DEV" in any letter case followed by decimal digits, or the digits alone (leading zeros
  // allowed). Throws `Exception` (code 0x8000) with "Empty device serial supplied." for the empty
  // text and with "Invalid device serial supplied ('<text>')." for anything else that is not a
  // serial; a digit string beyond 32 bits throws `boost::bad_lexical_cast`.
  explicit DeviceSerial(const std::string& text);

  // The serial named by the first segment of a node path: /dev2000/demods/0/sample, dev2000,
  // DEV2000/x and 2000 all name 2000. Throws `Exception` (0x8000) "Can't extract device serial
  // from path <path>" when the path has no segment, else what the string constructor throws.
  static DeviceSerial fromPath(std::string_view path);

  SerialNumber number() const noexcept { return number_; }

  // "DEV" and the number in decimal without leading zeros (DEV2000). Built and kept on first use.
  std::string toString() const;
  // The text form in lower case (dev2000): the form the data server expects in URLs.
  std::string toStringLowerCase() const;

  void print(std::ostream& stream) const;
  void swap(DeviceSerial& other) noexcept;

  friend bool operator==(const DeviceSerial& a, const DeviceSerial& b) noexcept {
    return a.number_ == b.number_;
  }
  friend bool operator<(const DeviceSerial& a, const DeviceSerial& b) noexcept {
    return a.number_ < b.number_;
  }

 private:
  SerialNumber number_;
  // Empty until first asked for; a cache of the text form, never a second source of truth.
  mutable std::string text_;
};

inline void swap(DeviceSerial& a, DeviceSerial& b) noexcept {
  a.swap(b);
}

std::string toString(const DeviceSerial& serial);

// Writes `toString()`.
std::ostream& operator<<(std::ostream& stream, const DeviceSerial& serial);
// Reads one white-space-delimited word and parses it as the string constructor does; throws as
// that constructor throws (an exhausted stream reads as the empty word).
std::istream& operator>>(std::istream& stream, DeviceSerial& serial);

// The tokens of a node path: the maximal runs of characters other than '/', produced lazily while
// the range is iterated. `path` must outlive the returned range.
template <typename Path>
auto tokenizePath(const Path& path) {
  using Iterator = boost::regex_iterator<typename Path::const_iterator>;
  static const boost::regex token("[^\\/]+", boost::regex::perl);
  return boost::make_iterator_range(Iterator(path.begin(), path.end(), token), Iterator());
}

// Node-path classifiers, compiled at program start (Perl syntax, case-insensitive). They are part
// of the library's surface; nothing in this system uses them.
extern const boost::regex isDevicePath;
extern const boost::regex isDeviceOrServerPath;
extern const boost::regex isDemodSignal;
extern const boost::regex isAuxInSignal;
extern const boost::regex isImpSignal;
extern const boost::regex isCntSignal;
extern const boost::regex isTriggerStreamsSignal;
extern const boost::regex isPid;
extern const boost::regex isPidVector;
extern const boost::regex isBoxcar;
extern const boost::regex isBoxcarVector;

}  // namespace vornak
