/*
 * Checks the per-severity counts and their JSON form, the joined text of the newest log files, and
 * the logging of entries given as JSON. The counting test attaches its own sink to the core, while
 * the statistics test goes through `initLogs` and `closeLogs`. The history tests skip that set-up:
 * they write the process-wide installation state directly and fill a temporary directory with
 * files of fixed age. Core, levels and installation state outlive a single test, so the first
 * "null" check needs that no earlier test left a statistics sink installed.
 */
#include "logging/src/log_statistics.h"

#include "logging/src/log_setup.h"
#include "logging/src/log_state.h"
#include "logging/src/logger.h"
#include "logging/src/test_capture_sink.h"
#include "logging/src/test_temp_dir.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <boost/make_shared.hpp>

#include <regex>
#include <thread>

namespace vornak::logging {
namespace {

namespace fs = boost::filesystem;
using testing::CaptureSink;
using testing::ChurningFiles;
using testing::TempDir;
using testing::writeFile;

TEST(StatisticsBackend, CountsPerSeverityExceptFirmwareLogThreads) {
  auto sink = boost::make_shared<detail::StatisticsSink>();
  auto core = getLogger();
  core->add_sink(sink);
  // Logging stays off until the first `initLogs`, which this test does not call; left off, no
  // record would reach the sink.
  core->set_logging_enabled(true);
  detail::LogRecord(Severity::warning) << "w";
  detail::LogRecord(Severity::warning) << "w";
  detail::LogRecord(Severity::fatal) << "f";
  detail::LogRecord(static_cast<Severity>(7)) << "out of range";
  detail::LogRecord(static_cast<Severity>(-1)) << "out of range";
  struct Case {
    const char* threadName;
    bool counted;
  };
  // Only "fw_" plus digits is skipped, so the last four names count and `expectedTrace` ends at 4.
  const Case cases[] = {{"fw_12", false}, {"fw_0", false}, {"fw_", true},
                        {"fw_1a", true},  {"xfw_1", true}, {"FW_1", true}};
  int expectedTrace = 0;
  for (const auto& c : cases) {
    // The thread name is a thread attribute, so each case gets a thread of its own and the main
    // thread stays unnamed. Joining at once means its record is counted before the next case
    // starts.
    std::thread([&c] {
      setThreadName(c.threadName);
      detail::LogRecord(Severity::trace) << c.threadName;
    }).join();
    expectedTrace += c.counted ? 1 : 0;
  }
  core->remove_sink(sink);
  auto backend = sink->locked_backend();
  EXPECT_EQ(backend->counter(Severity::trace), static_cast<std::uint64_t>(expectedTrace));
  EXPECT_EQ(backend->counter(Severity::warning), 2U);
  EXPECT_EQ(backend->counter(Severity::fatal), 1U);
  EXPECT_EQ(backend->counter(Severity::info), 0U);
  EXPECT_EQ(backend->counter(static_cast<Severity>(7)), 0U);
}

TEST(StatisticsJson, FollowsTheSinkInstalledLast) {
  EXPECT_EQ(getLogStatisticsJson(), "null");
  LogConfig config;
  config.appName = "StatsTest";
  config.console = LogConfig::ConsoleSink{};
  setLogLevel(Severity::fatal, LogSink::all);  // keep the console quiet; statistics count regardless
  ASSERT_TRUE(initLogs(config));
  detail::LogRecord(Severity::error) << "e";
  detail::LogRecord(Severity::debug) << "d";
  detail::LogRecord(Severity::debug) << "d";

  const std::string json = getLogStatisticsJson();
  // Fixes the order of the severities as well as the counts, since the whole text has to match.
  const std::regex layout(
      R"(\{"timestamp":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}","counters":\{"trace":0,"debug":2,"info":0,)"
      R"("status":0,"warning":0,"error":1,"fatal":0\}\})");
  EXPECT_TRUE(std::regex_match(json, layout)) << json;

  closeLogs();
  EXPECT_EQ(getLogStatisticsJson(), "null");
  // A second installation brings a new backend, so the three records counted above must not show
  // up again.
  ASSERT_TRUE(initLogs(config));
  const auto counters = boost::json::parse(getLogStatisticsJson()).at("counters").as_object();
  EXPECT_EQ(counters.size(), 7U);
  for (const auto& [name, value] : counters) {
    EXPECT_EQ(value.to_number<std::uint64_t>(), 0U) << name;
  }
  closeLogs();
}

class LogHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& state = detail::installationState();
    state.lastAppName = "Hist";
    state.logPathApplication = dir_.path();
  }
  // A file of the application written at `age` seconds before a fixed moment.
  void addFile(const std::string& name, const std::string& text, int age) {
    writeFile(dir_.path() / name, text);
    // Set explicitly because files written in quick succession could share a whole second, and the
    // history sorts by whole seconds.
    fs::last_write_time(dir_.path() / name, 1700000000 - age);
  }
  std::string header() const {
    return "(All log files for Hist can be found here: " + dir_.path().string() + ")\r\n\r\n";
  }

  TempDir dir_;
};

TEST_F(LogHistory, IsEmptyWithoutALogDirectory) {
  detail::installationState().logPathApplication.clear();
  EXPECT_EQ(getLogHistory(1000), "");
}

TEST_F(LogHistory, JoinsTheFiveNewestMatchingFilesOldestFirst) {
  // File 6 is the newest of these at age 94. With the upper-case file at age 0, the limit of five
  // leaves 3 to 6 and drops 0 to 2.
  for (int i = 0; i < 7; ++i) {
    addFile("Hist_" + std::to_string(i) + ".log", "line " + std::to_string(i) + "\n", 100 - i);
  }
  addFile("HIST_upper.log", "upper\n", 0);  // the newest, whatever the letter case
  addFile("Other_1.log", "other\n", 0);
  fs::create_directory(dir_.path() / "Hist_dir");
  EXPECT_EQ(getLogHistory(1 << 20), header() + "line 3\r\nline 4\r\nline 5\r\nline 6\r\nupper\r\n");
}

TEST_F(LogHistory, TakesOlderFilesOnlyWhileWithinTheBudgetAndCutsAtALineStart) {
  addFile("Hist_old.log", std::string(100, 'o') + "\n", 30);
  addFile("Hist_mid.log", "m1\nm2 is a longer line\nm3\n", 20);
  addFile("Hist_new.log", "n1\nn2\n", 10);
  const std::string midAndNew = "m1\r\nm2 is a longer line\r\nm3\r\nn1\r\nn2\r\n";
  // The newest file alone is 6 bytes; with the middle one the sum (33) exceeds 20, so "old" is never
  // read. The text is cut to the budget and then to the next line start.
  const std::size_t budget = header().size() + 20;
  // With CR LF ends, the last 20 bytes of the text begin at "r line", the tail of the m2 line.
  // Dropping that partial line leaves the 12 bytes from m3 on.
  EXPECT_EQ(getLogHistory(budget), header() + "m3\r\nn1\r\nn2\r\n");
  // All three files come to 139 bytes with CR LF ends, so nothing is cut.
  EXPECT_EQ(getLogHistory(header().size() + 500), header() + std::string(100, 'o') + "\r\n" + midAndNew);
}

TEST_F(LogHistory, ABudgetBelowTheHeaderLeavesTheHeaderAlone) {
  addFile("Hist_a.log", "a\nb\n", 10);
  // The limit is raised from 5 to the header's length, which leaves zero bytes for the file's
  // text.
  EXPECT_EQ(getLogHistory(5), header());
}

TEST_F(LogHistory, FilesThatVanishMeanwhileAreLeftOut) {
  // Another process of the user creates and deletes log files while this one reads the newest.
  addFile("Hist_kept.log", "kept\n", 10);
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) {
    names.push_back("Hist_" + std::to_string(i) + ".log");
  }
  const ChurningFiles other(dir_.path(), std::move(names));
  for (int round = 0; round < 2000; ++round) {
    // Only the absence of exceptions is checked, because the text depends on timing. A file gone
    // before its write time is read is skipped; one gone later fails to open and adds nothing.
    EXPECT_NO_THROW(getLogHistory(1 << 20));
  }
}

TEST(DebugLogJson, LogsTheMessageAtTheGivenSeverity) {
  CaptureSink capture;
  writeDebugLogJson(R"({"severity": 4, "message": "from json", "extra": true})");
  writeDebugLogJson(R"({"message": "unchecked", "severity": 9})");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"warning|from json", "|unchecked"}));
}

TEST(DebugLogJson, MalformedInputRaises) {
  // In order: a parse error, a non-object, a missing member twice, a wrong kind twice, and two
  // numbers that do not convert exactly to 32 bits. 4294967296 is 2^32, which plain truncation
  // would turn into severity 0.
  const char* cases[] = {
      "not json",
      "[1, 2]",
      R"({"message": "no severity"})",
      R"({"severity": 1})",
      R"({"severity": "4", "message": "x"})",
      R"({"severity": 4, "message": 5})",
      R"({"severity": 4294967296, "message": "x"})",
      R"({"severity": 1.5, "message": "x"})",
  };
  CaptureSink capture;
  for (const char* json : cases) {
    EXPECT_ANY_THROW(writeDebugLogJson(json)) << json;
  }
  // Both members are read before the record is made, so a failure leaves no partial record.
  EXPECT_EQ(capture.text(), "");
}

TEST(DebugLogJson, TheTryingFormLogsAWarningInstead) {
  CaptureSink capture;
  EXPECT_NO_THROW(tryWriteDebugLogJson("not json"));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1U);
  // Only the fixed start and the final full stop are compared, as the text between is the JSON
  // library's own.
  EXPECT_EQ(lines[0].rfind("warning|Failed to write debug log from JSON (", 0), 0U) << lines[0];
  EXPECT_EQ(lines[0].back(), '.');
}

}  // namespace
}  // namespace vornak::logging
