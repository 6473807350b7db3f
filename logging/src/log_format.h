#pragma once
// Line layouts of the text sinks: the classic layout for people and the logfmt layout for machines,
// optionally coloured by severity, plus the function that gives a sink its layout and level filter.
//
// Formatters keep no state between records and are called by a sink frontend under its own lock;
// the record's attribute values are their only input.

#include "logging/src/severity.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/log/attributes/attribute_name.hpp>
#include <boost/log/attributes/attribute_value.hpp>
#include <boost/log/attributes/attribute_value_set.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/expressions/formatter.hpp>
#include <boost/log/sinks/basic_sink_frontend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/utility/formatting_ostream.hpp>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace vornak::logging {

// The all-zero value (plain, local time, space between date and time, classic) is the default.
struct LogFormatConfig {
  enum class TimeZone : std::int32_t { local = 0, utc = 1 };
  enum class TimeFormat : std::int32_t { space = 0, iso = 1 };
  // Any value other than `classic` selects logfmt.
  enum class Style : std::int32_t { classic = 0, logfmt = 1 };

  bool colored = false;
  TimeZone timeZone = TimeZone::local;
  TimeFormat timeFormat = TimeFormat::space;
  Style style = Style::classic;
};

// The time column: "%Y-%m-%d %H:%M:%S.%f" or with "T" between date and time, and a final "Z" for
// UTC. Reads the record's "ts" (UTC) and converts it with the C library's local-time rules when
// `local`; a record without "ts" gets an empty column.
class DateTimeFormatter {
 public:
  DateTimeFormatter(LogFormatConfig::TimeFormat format, LogFormatConfig::TimeZone zone);

  boost::posix_time::ptime getTime(const boost::log::record_view& record) const;
  void operator()(const boost::log::record_view& record, boost::log::formatting_ostream& out) const;

  bool local() const { return local_; }
  const std::string& pattern() const { return pattern_; }

 private:
  bool local_;
  std::string pattern_;
};

// logfmt or classic by `style`, wrapped by `makeColored` when `colored`.
boost::log::formatter makeFormatter(const LogFormatConfig& config);
// time [tid/tname padded to 15] [count] [severity] (extras) message
boost::log::formatter classicFormatter(const LogFormatConfig& config);
// ts=... level=... count=... tid=... tname=... extra="..." msg="..."; always the "T" time form.
boost::log::formatter logfmtFormatter(const LogFormatConfig& config);
// Yellow for warning, red for error and fatal, and a reset code after every line.
boost::log::formatter makeColored(boost::log::formatter&& inner);

// A logfmt field value: enclosed in double quotes, with backslash, double quote, CR, LF, tab and
// every other control character escaped, so that a value can neither end its field early nor start
// a new line.
std::string quoteLogfmt(std::string_view text);

// Whether the attribute is none of "ts", "count", "tid", "tname", "Severity" and "Message".
bool isExtraAttribute(const boost::log::attribute_name& name);
// Whether the record carries more values than the six known ones (a count, not a name check).
bool hasExtraAttributes(const boost::log::attribute_value_set& values);
bool hasExtraAttributes(const boost::log::record_view& record);

// Writes one attribute value of a simple type (int, unsigned int, long long, unsigned long long,
// double, std::string, thread id); other types and empty values write nothing. With `quote`, text is
// written as a logfmt value (`quoteLogfmt`).
class SimpleAttributeWriter {
 public:
  SimpleAttributeWriter(boost::log::formatting_ostream& out, bool quote) : out_(out), quote_(quote) {}
  void write(const boost::log::attribute_value& value);

 private:
  boost::log::formatting_ostream& out_;
  bool quote_;
};

namespace detail {

// Sets the frontend's formatter to `makeFormatter(format)` and its filter to: the record's
// "Severity" is at least `threshold()`. The threshold is called once per record (under the
// frontend's lock), so level changes apply to the next record.
void configureSink(boost::log::sinks::basic_formatting_sink_frontend<char>& frontend,
                   const std::function<Severity()>& threshold, const LogFormatConfig& format);

using OstreamSink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;

// A new sink writing to `stream`, which must outlive it (it is not owned and never closed). No
// filter or formatter is set.
boost::shared_ptr<OstreamSink> makeOstreamSink(std::ostream& stream);

}  // namespace detail

}  // namespace vornak::logging
