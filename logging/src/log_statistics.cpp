#include "logging/src/log_statistics.h"

#include "logging/src/log_state.h"
#include "logging/src/logger.h"
#include "logging/src/time_utils.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/json.hpp>
#include <boost/log/attributes/value_extraction.hpp>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

namespace vornak::logging {

namespace detail {

namespace {

// "fw_" and one or more decimal digits, nothing else. Checked by hand: a function-local regular
// expression would be destroyed at exit while threads may still be logging.
bool isFirmwareLogThread(std::string_view name) {
  constexpr std::string_view prefix = "fw_";
  return name.size() > prefix.size() && name.starts_with(prefix) &&
         std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void StatisticsLoggerBackend::consume(const boost::log::record_view& record) {
  // Records of firmware-log threads would drown every other count.
  if (const auto name = record[log_keywords::threadName]; name && isFirmwareLogThread(*name)) {
    return;
  }
  const auto severity = record[log_keywords::severity];
  if (!severity || !isValidLogSeverity(static_cast<int>(*severity))) {
    return;
  }
  ++counters_[static_cast<std::size_t>(*severity)];
}

std::uint64_t StatisticsLoggerBackend::counter(Severity severity) const {
  return isValidLogSeverity(static_cast<int>(severity)) ? counters_[static_cast<std::size_t>(severity)] : 0;
}

}  // namespace detail

std::string getLogStatisticsJson() {
  const auto sink = detail::installationState().statisticsSink.lock();
  if (!sink) {
    return boost::json::serialize(boost::json::value(nullptr));
  }
  boost::json::object document;
  {
    // Holding the backend holds the sink's lock: no record is counted while the counters are read.
    const detail::ForkFence fence;
    auto backend = sink->locked_backend();
    document["timestamp"] =
        formatTime(boost::posix_time::microsec_clock::local_time(), "%Y-%m-%d %H:%M:%S.%f");
    boost::json::object counters;
    forEachSeverity([&counters, &backend](Severity severity, std::string_view name) {
      counters[name] = backend->counter(severity);
    });
    document["counters"] = std::move(counters);
  }
  return boost::json::serialize(document);
}

std::string getLogHistory(std::size_t maxBytes) {
  namespace fs = boost::filesystem;
  constexpr std::size_t maxFiles = 5;
  const auto& state = detail::installationState();
  if (state.logPathApplication.empty()) {
    return {};
  }
  {
    const detail::ForkFence fence;
    getLogger()->flush();
  }

  std::multimap<std::time_t, fs::path> byWriteTime;
  for (const auto& entry : fs::directory_iterator(state.logPathApplication)) {
    if (entry.status().type() == fs::regular_file &&
        boost::algorithm::istarts_with(entry.path().filename().string(), state.lastAppName)) {
      // A file that another process deletes after the directory was read is left out.
      boost::system::error_code vanished;
      const auto written = fs::last_write_time(entry.path(), vanished);
      if (!vanished) {
        byWriteTime.emplace(written, entry.path());
      }
    }
  }

  // Newest first: the newest file always, then older ones until five or the budget is exceeded.
  std::vector<fs::path> selected;
  std::uintmax_t total = 0;
  for (auto it = byWriteTime.rbegin(); it != byWriteTime.rend(); ++it) {
    std::ifstream file(it->second.string(), std::ios::binary | std::ios::ate);
    total += file ? static_cast<std::uintmax_t>(file.tellg()) : 0;
    selected.push_back(it->second);
    if (selected.size() == maxFiles || total > maxBytes) {
      break;
    }
  }

  std::string body;
  for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
    std::ifstream file(it->string(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    boost::algorithm::replace_all(text, "\n", "\r\n");
    body += text;
  }

  const std::string header = "(All log files for " + state.lastAppName +
                             " can be found here: " + state.logPathApplication.string() + ")\r\n\r\n";
  const std::size_t limit = std::max(maxBytes, header.size());
  if (header.size() + body.size() > limit) {
    body.erase(0, header.size() + body.size() - limit);
    // Start at a line: drop the partial first line, and all of what is left when no line ends in it.
    const auto lineEnd = body.find("\r\n");
    body.erase(0, lineEnd == std::string::npos ? body.size() : lineEnd + 2);
  }
  return header + body;
}

void writeDebugLogJson(const std::string& json) {
  const auto document = boost::json::parse(json);
  const auto& object = document.as_object();
  const auto severity = boost::json::value_to<std::int32_t>(object.at("severity"));
  const auto& message = object.at("message").as_string();
  detail::LogRecord(static_cast<Severity>(severity)) << std::string_view(message.data(), message.size());
}

void tryWriteDebugLogJson(const std::string& json) {
  try {
    writeDebugLogJson(json);
  } catch (const std::exception& e) {
    detail::LogRecord(Severity::warning) << "Failed to write debug log from JSON (" << e.what() << ").";
  }
}

}  // namespace vornak::logging
