/*
 * Turns log records into text lines and wires that into sinks. `configureSink` gives a frontend a
 * level filter and the formatter built by `makeFormatter`, which picks a layout and wraps it in
 * colour codes if asked. For each record a layout writes the time, the known attributes, any extra
 * ones and finally the message, leaving a value empty when the record lacks it. The set of known
 * attribute ids, built once and kept sorted, decides which attributes count as extra.
 */
#include "logging/src/log_format.h"

#include "logging/src/logger.h"
#include "logging/src/time_utils.h"

#include <fmt/format.h>
#include <boost/core/null_deleter.hpp>
#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/attributes/value_visitation.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/utility/value_ref.hpp>
#include <boost/make_shared.hpp>
#include <boost/mpl/vector.hpp>

#include <algorithm>
#include <array>

namespace vornak::logging {
namespace {

// Sizes the id array and is also the threshold in `hasExtraAttributes`, so a new known attribute
// has to be added to both this number and the array.
constexpr std::size_t knownAttributeCount = 6;
constexpr std::size_t threadNameWidth = 15;

std::array<boost::log::attribute_name::id_type, knownAttributeCount> makeKnownAttributeIdsArray() {
  namespace tag = log_keywords::tag;
  std::array<boost::log::attribute_name::id_type, knownAttributeCount> ids{
      tag::timestamp::get_name().id(), tag::lineCounter::get_name().id(),
      tag::threadId::get_name().id(),  tag::threadName::get_name().id(),
      tag::severity::get_name().id(),  boost::log::expressions::tag::message::get_name().id()};
  // `isExtraAttribute` uses a binary search, which needs ascending ids. The library assigns ids at
  // run time, so the order can't be written down in advance.
  std::sort(ids.begin(), ids.end());
  return ids;
}

const std::array<boost::log::attribute_name::id_type, knownAttributeCount>& knownAttributeIds() {
  // Built on the first call; initialisation of a local static is thread-safe, so sinks may get
  // here concurrently.
  static const auto knownAttributeIdsArr = makeKnownAttributeIdsArray();
  return knownAttributeIdsArr;
}

// Like the other small writers, prints nothing when the value is missing, while the caller's
// brackets or key still appear, so columns keep their places.
void writeThreadId(const boost::log::record_view& record, boost::log::formatting_ostream& out) {
  if (auto tid = record[log_keywords::threadId]) {
    out << *tid;
  }
}

void writeCount(const boost::log::record_view& record, boost::log::formatting_ostream& out) {
  if (auto count = record[log_keywords::lineCounter]) {
    out << *count;
  }
}

void writeSeverity(const boost::log::record_view& record, boost::log::formatting_ostream& out) {
  if (auto severity = record[log_keywords::severity]) {
    out << toString(*severity);
  }
}

// The result refers to the string held by the record, so it may be used only while the record
// lives. It is empty when no name is attached, and each layout chooses its own fallback.
boost::log::value_ref<std::string, log_keywords::tag::threadName> threadName(
    const boost::log::record_view& record) {
  return record[log_keywords::threadName];
}

// Calls `write(name, value)` for each value outside the known six, in the value set's order.
template <typename Write>
void forEachExtraAttribute(const boost::log::record_view& record, Write&& write) {
  for (const auto& [name, value] : record.attribute_values()) {
    if (isExtraAttribute(name)) {
      write(name, value);
    }
  }
}

struct ClassicLayout {
  DateTimeFormatter time;

  void operator()(const boost::log::record_view& record, boost::log::formatting_ostream& out) const {
    time(record, out);
    out << " [";
    writeThreadId(record, out);
    out << '/';
    const auto name = threadName(record);
    const std::string_view shown =
        name ? std::string_view(*name).substr(0, threadNameWidth) : std::string_view("unnamed_thread");
    // The width pads short names and the earlier `substr` cuts long ones, so "worker" gets nine
    // spaces and a 20-letter name loses its last five letters. This keeps the following columns
    // aligned.
    out << fmt::format("{:<{}}", shown, threadNameWidth);
    out << "] [";
    writeCount(record, out);
    out << "] [";
    writeSeverity(record, out);
    out << "] ";
    if (hasExtraAttributes(record)) {
      out << '(';
      bool first = true;
      // Builds a list such as "(a: 1, b: text) ". `first` suppresses the separator before the
      // first entry, and text is written without quotes.
      forEachExtraAttribute(record, [&out, &first](const boost::log::attribute_name& attr,
                                                   const boost::log::attribute_value& value) {
        out << (first ? "" : ", ") << attr << ": ";
        SimpleAttributeWriter(out, false).write(value);
        first = false;
      });
      out << ") ";
    }
    // Accepts narrow and wide messages, and copies the text as it is, without the escaping that
    // the logfmt layout applies.
    boost::log::visit<boost::mpl::vector<std::string, std::wstring>>(
        boost::log::expressions::tag::message::get_name(), record,
        [&out](const auto& message) { out << message; });
  }
};

struct LogfmtLayout {
  DateTimeFormatter time;

  void operator()(const boost::log::record_view& record, boost::log::formatting_ostream& out) const {
    out << "ts=";
    time(record, out);
    out << " level=";
    writeSeverity(record, out);
    out << " count=";
    writeCount(record, out);
    out << " tid=";
    writeThreadId(record, out);
    out << " tname=";
    if (const auto name = threadName(record)) {
      out << *name;
    }
    // Ends the thread name field. Each extra attribute then adds its own trailing space, so
    // exactly one space precedes "msg=" with or without extras.
    out << ' ';
    if (hasExtraAttributes(record)) {
      forEachExtraAttribute(
          record, [&out](const boost::log::attribute_name& attr, const boost::log::attribute_value& value) {
            out << attr << '=';
            SimpleAttributeWriter(out, true).write(value);
            out << ' ';
          });
    }
    // Takes narrow messages only; without one the "msg" field is left out altogether, unlike the
    // keys above, which are written even when empty.
    if (auto message = record[boost::log::expressions::smessage]) {
      out << "msg=" << quoteLogfmt(*message);
    }
  }
};

struct ColoredLayout {
  boost::log::formatter inner;

  void operator()(const boost::log::record_view& record, boost::log::formatting_ostream& out) const {
    // Other severities, or none, get no colour code, though the reset below is still written.
    if (auto severity = record[log_keywords::severity]) {
      if (*severity == Severity::warning) {
        out << "\x1b[33m";
      } else if (*severity == Severity::error || *severity == Severity::fatal) {
        out << "\x1b[31m";
      }
    }
    inner(record, out);
    // Without the reset, a terminal would go on showing later output in this line's colour.
    out << "\x1b[0m";
  }
};

}  // namespace

DateTimeFormatter::DateTimeFormatter(LogFormatConfig::TimeFormat format, LogFormatConfig::TimeZone zone)
    : local_(zone == LogFormatConfig::TimeZone::local),
      pattern_(format == LogFormatConfig::TimeFormat::iso ? "%Y-%m-%dT%H:%M:%S.%f" : "%Y-%m-%d %H:%M:%S.%f") {
  if (zone == LogFormatConfig::TimeZone::utc) {
    pattern_ += 'Z';
  }
}

boost::posix_time::ptime DateTimeFormatter::getTime(const boost::log::record_view& record) const {
  const auto utc = record[log_keywords::timestamp];
  if (!utc) {
    // A default `ptime` is not-a-date-time, which `operator()` recognises and turns into an empty
    // column.
    return boost::posix_time::ptime();
  }
  return local_ ? boost::date_time::c_local_adjustor<boost::posix_time::ptime>::utc_to_local(*utc) : *utc;
}

void DateTimeFormatter::operator()(const boost::log::record_view& record,
                                   boost::log::formatting_ostream& out) const {
  const auto time = getTime(record);
  if (!time.is_not_a_date_time()) {
    out << formatTime(time, pattern_);
  }
}

boost::log::formatter classicFormatter(const LogFormatConfig& config) {
  return ClassicLayout{DateTimeFormatter(config.timeFormat, config.timeZone)};
}

boost::log::formatter logfmtFormatter(const LogFormatConfig& config) {
  // Ignores `config.timeFormat`: the other form has a space between date and time, which would
  // split the unquoted "ts" value into two fields.
  return LogfmtLayout{DateTimeFormatter(LogFormatConfig::TimeFormat::iso, config.timeZone)};
}

boost::log::formatter makeColored(boost::log::formatter&& inner) {
  return ColoredLayout{std::move(inner)};
}

boost::log::formatter makeFormatter(const LogFormatConfig& config) {
  auto formatter =
      config.style == LogFormatConfig::Style::classic ? classicFormatter(config) : logfmtFormatter(config);
  // Colour is the outermost layer, so its codes enclose the complete line whichever layout is
  // inside.
  return config.colored ? makeColored(std::move(formatter)) : formatter;
}

std::string quoteLogfmt(std::string_view text) {
  std::string quoted;
  // Room for the text and its two quotes; escapes make the result longer and the string grows as
  // needed.
  quoted.reserve(text.size() + 2);
  quoted += '"';
  for (const char c : text) {
    switch (c) {
      case '\\':
        quoted += "\\\\";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        // The cast matters where `char` is signed: bytes from 0x80 up would be negative, pass the
        // test as below 0x20 and break UTF-8 text into escapes. With it they are copied unchanged,
        // while 0x1b becomes the four characters \x1b.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          quoted += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          quoted += c;
        }
    }
  }
  quoted += '"';
  return quoted;
}

bool isExtraAttribute(const boost::log::attribute_name& name) {
  const auto& known = knownAttributeIds();
  return !std::binary_search(known.begin(), known.end(), name.id());
}

bool hasExtraAttributes(const boost::log::attribute_value_set& values) {
  // Six values give false and seven give true; the layouts use this to decide whether to walk
  // through the values at all.
  return values.size() > knownAttributeCount;
}

bool hasExtraAttributes(const boost::log::record_view& record) {
  return hasExtraAttributes(record.attribute_values());
}

void SimpleAttributeWriter::write(const boost::log::attribute_value& value) {
  using Types = boost::mpl::vector<int, unsigned int, long long, unsigned long long, double, std::string,
                                   boost::log::thread_id>;
  boost::log::visit<Types>(value, [this](const auto& held) {
    // Has to be decided at compile time, because the lambda is also instantiated for numbers and
    // thread ids, which `quoteLogfmt` does not accept.
    if constexpr (std::is_same_v<std::decay_t<decltype(held)>, std::string>) {
      if (quote_) {
        out_ << quoteLogfmt(held);
        return;
      }
    }
    out_ << held;
  });
}

namespace detail {

void configureSink(boost::log::sinks::basic_formatting_sink_frontend<char>& frontend,
                   const std::function<Severity()>& threshold, const LogFormatConfig& format) {
  frontend.set_formatter(makeFormatter(format));
  // `threshold` is captured by value, so the filter keeps its own copy after this function
  // returns.
  frontend.set_filter([threshold](const boost::log::attribute_value_set& values) {
    const auto severity = values[log_keywords::severity];
    // A record without a severity is rejected before `threshold` is called. The rest compare as
    // integers, so a record exactly at the threshold passes.
    return severity && static_cast<std::int32_t>(*severity) >= static_cast<std::int32_t>(threshold());
  });
}

boost::shared_ptr<OstreamSink> makeOstreamSink(std::ostream& stream) {
  auto sink = boost::make_shared<OstreamSink>();
  // The null deleter lets the backend hold a shared pointer without ever deleting the caller's
  // stream. The temporary from `locked_backend` keeps the backend locked until the statement ends.
  sink->locked_backend()->add_stream(boost::shared_ptr<std::ostream>(&stream, boost::null_deleter()));
  return sink;
}

}  // namespace detail

}  // namespace vornak::logging
