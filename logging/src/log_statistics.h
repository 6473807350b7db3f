#pragma once
// Reading back what logging produced, and logging entries given as JSON: per-severity record
// counts, the text of the newest log files, and the debug-log entry point.

#include "logging/src/severity.h"

#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vornak::logging {

namespace detail {

// Counts records per severity. Used inside a synchronous sink, whose lock serialises `consume` and
// readers of `counter` (take it through `locked_backend()`). Counters only grow; every `initLogs`
// makes a new backend.
class StatisticsLoggerBackend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
 public:
  // Ignores records of threads named "fw_" followed by digits only, and records whose severity is
  // missing or outside 0 to 6.
  void consume(const boost::log::record_view& record);
  // 0 for a value outside 0 to 6.
  std::uint64_t counter(Severity severity) const;

 private:
  std::array<std::uint64_t, 7> counters_{};
};

using StatisticsSink = boost::log::sinks::synchronous_sink<StatisticsLoggerBackend>;

}  // namespace detail

// {"timestamp":"<local time, microseconds>","counters":{"trace":n,...,"fatal":n}} of the statistics
// sink installed last; "null" when there is none (before `initLogs`, after `closeLogs`).
std::string getLogStatisticsJson();

// The newest log files of the application (at most five, oldest first, CR LF line ends) after a
// header naming the log directory, cut from the front at a line start to fit `maxBytes` (or the
// header's length if larger). Empty when there is no log directory. Flushes the logging core first.
// Other programs of the user may delete files meanwhile: those are left out.
std::string getLogHistory(std::size_t maxBytes);

// Logs the "message" string of a JSON object at its "severity" number (not validated). Parse errors
// and members of the wrong kind raise the JSON library's errors.
void writeDebugLogJson(const std::string& json);
// As `writeDebugLogJson`, but a std::exception is logged as a warning instead of propagating.
void tryWriteDebugLogJson(const std::string& json);

}  // namespace vornak::logging
