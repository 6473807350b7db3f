/*
 * Starts, repeats, redirects and closes the process's logging against real directories and checks
 * what reaches the log files, the console and the standard streams. The fixture sets the
 * environment and enters a temporary directory before the first `initLogs`, because both the
 * default and the fallback log directory derive from them. A typical test then captures the
 * streams, initialises, makes records through `detail::LogRecord` and reads back the console text
 * and the one log file. Since sinks, levels and the log path are process-wide, the tests count on
 * starting with logging off.
 */
#include "logging/src/log_setup.h"

#include "core/test_stream_capture.h"
#include "logging/src/log_statistics.h"
#include "logging/src/logger.h"
#include "logging/src/test_temp_dir.h"

#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <sstream>

namespace vornak::logging {
namespace {

namespace fs = boost::filesystem;
using testing::fileNames;
using testing::readFile;
using vornak::testing::StreamCapture;
using testing::TempDir;


// Splits at line feeds, which are dropped: "a\nb\n" gives two lines, and empty text gives none.
// Tests can therefore count records by counting lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Every test runs in a process of its own (see cmake/testing.cmake); the application name carries
// the process id so that default directories under /tmp never collide, and they are removed after.
class LogSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    // The default directory takes its suffix from USER, so a fixed value makes it predictable for
    // `defaultDirectory`.
    setenv("USER", "tester", 1);
    app_ = "VkLogTest" + std::to_string(::getpid());
    // The fallback directory lies in the initial working directory.
    ASSERT_EQ(::chdir(work_.path().c_str()), 0);
  }
  void TearDown() override {
    // Closing comes first, so that no sink still works in the directories being removed. The list
    // has the suffixes that the tests produce, and the error code overload keeps a directory that
    // was never made from throwing. For a symbolic link only the link goes, not its target.
    closeLogs();
    boost::system::error_code ignored;
    for (const auto& user : {"Log_tester", "Log", "Log_evilx"}) {
      fs::remove_all(fs::path("/tmp") / (app_ + user), ignored);
    }
  }

  fs::path defaultDirectory() const { return fs::path("/tmp") / (app_ + "Log_tester"); }

  // The text of the only log file in `directory`.
  std::string onlyLogFile(const fs::path& directory) const {
    std::vector<std::string> logs;
    for (const auto& name : fileNames(directory)) {
      // Tests for a prefix. The underscore matters: the name <app>Log.log, which `installFileSink`
      // uses to probe for write access, does not match.
      if (name.rfind(app_ + "_", 0) == 0) {
        logs.push_back(name);
      }
    }
    // A wrong count is recorded as a failure but does not end the test, so an empty list still
    // needs a return value.
    EXPECT_EQ(logs.size(), 1U);
    return logs.empty() ? "" : readFile(directory / logs.front());
  }

  TempDir work_;
  std::string app_;
};

TEST_F(LogSetup, LoggingIsOffUntilInitialisedAndTheFirstCallerIsMain) {
  EXPECT_FALSE(isLoggingEnabled());
  StreamCapture console(std::clog);
  {
    StreamCapture out(std::cout);
    ASSERT_TRUE(initLogs(app_));
    EXPECT_EQ(out.text(), "Will log to directory '" + defaultDirectory().string() + "'.\n");
  }
  EXPECT_TRUE(isLoggingEnabled());
  detail::LogRecord(Severity::status) << "hello";
  // Time, thread id and counter differ between runs and are matched by shape only. The name main
  // comes from `initLogs`, which gives it to the thread that calls it first, and is padded to
  // fifteen characters.
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[0x[0-9a-f]{16}/main           \] )"
                        R"(\[\d+\] \[status\] hello)");
  const auto consoleLines = linesOf(console.text());
  ASSERT_EQ(consoleLines.size(), 1U);
  EXPECT_TRUE(std::regex_match(consoleLines[0], line)) << consoleLines[0];
  // The file is read while its sink is still installed, so the line has to be on disk without a
  // call to `closeLogs`. It equals the console line because both sinks use the default format for
  // the same record.
  const auto fileLines = linesOf(onlyLogFile(defaultDirectory()));
  ASSERT_EQ(fileLines.size(), 1U);
  EXPECT_EQ(fileLines[0], consoleLines[0]);
}

TEST_F(LogSetup, TheDefaultDirectoryIsNamedForTheUserAndPrivate) {
  struct Case {
    const char* user;  // null: USER unset
    std::string suffix;
  };
  // Without USER the suffix has no underscore. The last name would climb out of /tmp if used as it
  // is; it has to come out as evilx, which keeps the directory directly under /tmp.
  const Case cases[] = {{"tester", "Log_tester"}, {nullptr, "Log"}, {"../evil/x", "Log_evilx"}};
  for (const auto& c : cases) {
    if (c.user != nullptr) {
      setenv("USER", c.user, 1);
    } else {
      unsetenv("USER");
    }
    StreamCapture out(std::cout);
    // The short form would not do here: it passes on the directory stored by the previous round,
    // so a changed USER would have no effect.
    ASSERT_TRUE(initLogs(app_, "", true, {}));  // an empty path asks for the default directory
    const auto expected = fs::path("/tmp") / (app_ + c.suffix);
    EXPECT_EQ(getLogPathApplication(), expected.string());
    struct stat status{};
    // Unlike `stat`, `lstat` does not follow a symbolic link, so a link to a directory would fail
    // the check below.
    ASSERT_EQ(::lstat(expected.c_str(), &status), 0) << expected;
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0700U) << expected;
    EXPECT_EQ(out.text(), "Will log to directory '" + expected.string() + "'.\n");
  }
}

TEST_F(LogSetup, APreparedDefaultDirectoryIsRefusedForTheLocalOne) {
  TempDir elsewhere;
  // With the link in place `mkdir` reports an existing entry, and opening it with O_NOFOLLOW then
  // fails. `installFileSink` catches the resulting exception and turns to the directory under the
  // initial working directory.
  fs::create_symlink(elsewhere.path(), defaultDirectory());
  StreamCapture err(std::cerr);
  StreamCapture out(std::cout);
  ASSERT_TRUE(initLogs(app_));
  const auto local = work_.path() / (app_ + "Log");
  EXPECT_EQ(err.text(), "Warning: Could not create directory '" + defaultDirectory().string() +
                            "'. Will try to log into the local directory.\n");
  EXPECT_EQ(getLogPathApplication(), local.string());
  detail::LogRecord(Severity::error) << "kept local";
  // The link's target must stay empty: neither the probe for write access nor the record may end
  // up there.
  EXPECT_TRUE(fileNames(elsewhere.path()).empty());
  EXPECT_NE(onlyLogFile(local).find("kept local"), std::string::npos);
}

TEST_F(LogSetup, ADefaultDirectoryOfAnotherUserIsRefused) {
  // Changing the owner of a directory to another user takes root rights.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a directory away";
  }
  ASSERT_EQ(::mkdir(defaultDirectory().c_str(), 0777), 0);
  // As root, opening the directory succeeds, so it is the comparison of its owner with the
  // effective user that refuses it. That comparison comes before the change of mode.
  ASSERT_EQ(::chown(defaultDirectory().c_str(), 65534, 65534), 0);
  StreamCapture err(std::cerr);
  StreamCapture out(std::cout);
  ASSERT_TRUE(initLogs(app_));
  EXPECT_NE(err.text().find("Warning: Could not create directory"), std::string::npos) << err.text();
  EXPECT_EQ(getLogPathApplication(), (work_.path() / (app_ + "Log")).string());
  EXPECT_TRUE(fileNames(defaultDirectory()).empty());
}

TEST_F(LogSetup, RepeatedInitialisationWritesEachRecordOnce) {
  StreamCapture console(std::clog);
  StreamCapture out(std::cout);
  // Each round must replace the statistics, console and file sinks of the one before; sinks that
  // piled up would write the record three times.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(initLogs(app_));
  }
  detail::LogRecord(Severity::warning) << "once";
  EXPECT_EQ(linesOf(console.text()).size(), 1U) << console.text();
  EXPECT_EQ(linesOf(onlyLogFile(defaultDirectory())).size(), 1U);
  // The comma ends the number, so a count such as 10 cannot pass for 1.
  EXPECT_NE(getLogStatisticsJson().find("\"warning\":1,"), std::string::npos) << getLogStatisticsJson();
}

TEST_F(LogSetup, ClosedLogsDropRecordsUntilTheNextInitialisation) {
  StreamCapture console(std::clog);
  StreamCapture out(std::cout);
  ASSERT_TRUE(initLogs(app_));
  closeLogs();
  // The second call finds no sinks left and must do no harm.
  closeLogs();
  EXPECT_FALSE(isLoggingEnabled());
  detail::LogRecord(Severity::fatal) << "dropped";
  EXPECT_EQ(console.text(), "");
  // The global attributes survive `closeLogs`, so this call skips adding them and only installs
  // new sinks.
  ASSERT_TRUE(initLogs(app_));
  detail::LogRecord(Severity::fatal) << "after";
  const auto lines = linesOf(console.text());
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("[fatal] after"), std::string::npos);
}

TEST_F(LogSetup, WithoutConsoleSettingsNothingStarts) {
  LogConfig config;
  config.appName = app_;
  StreamCapture err(std::cerr);
  // The empty console setting throws inside `initLogs` before logging is enabled, and the early
  // return skips the syslog and file steps.
  EXPECT_FALSE(initLogs(config));
  EXPECT_EQ(err.text(), "Error: Caught exception 'bad optional access' during console logging start.\n");
  EXPECT_FALSE(isLoggingEnabled());
}

TEST_F(LogSetup, AnUnusableDirectoryLeavesConsoleLoggingOnly) {
  struct Case {
    std::string path;
    std::string workingDirectory;
    std::string warnings;
  };
  const auto fallback = [this](const std::string& dir) { return dir + "/" + app_ + "Log"; };
  // The first path cannot be created, and neither can the fallback under /proc, hence two
  // warnings. The second path exists, so creating it succeeds and the probe for write access
  // fails; that branch tries no fallback and warns once.
  const Case cases[] = {
      {"/proc/vornak-none/x", "/proc",
       "Warning: Could not create directory '/proc/vornak-none/x'. Will try to log into the local "
       "directory.\nWarning: Could not get create directory '" +
           fallback("/proc") + "'. Will not be able to create the log file.\n"},
      {"/proc/self", work_.path().string(),
       "Warning: Could not access directory '/proc/self'. Will not be able to create the log file.\n"},
  };
  // The fallback lies in the initial working directory, which is fixed at its first use: only the
  // first case reaches it.
  for (const auto& c : cases) {
    // In the first round this has to come before `initLogs`, which fixes the initial working
    // directory and with it the fallback.
    ASSERT_EQ(::chdir(c.workingDirectory.c_str()), 0);
    StreamCapture err(std::cerr);
    StreamCapture console(std::clog);
    StreamCapture out(std::cout);
    EXPECT_TRUE(initLogs(app_, c.path, true, {}));
    // A failed file step clears the stored path, so it does not name a directory that is not in
    // use.
    EXPECT_EQ(getLogPathApplication(), "");
    EXPECT_EQ(out.text(), "");
    detail::LogRecord(Severity::error) << "console only";
    EXPECT_EQ(linesOf(console.text()).size(), 1U);
    EXPECT_EQ(err.text(), c.warnings);
  }
}

TEST_F(LogSetup, ALineTheFileCannotTakeIsReportedAndStillReachesTheConsole) {
  const auto logs = work_.path() / "logs";
  StreamCapture console(std::clog);
  StreamCapture out(std::cout);
  ASSERT_TRUE(initLogs(app_, logs.string(), true, {}));
  fs::remove_all(logs);  // the file is opened with the first line, as when descriptors have run out
  detail::LogRecord(Severity::warning) << "first";
  detail::LogRecord(Severity::warning) << "second";
  // Each line is reported as the file's failure, and written to the console all the same.
  const auto lines = linesOf(console.text());
  const auto count = [&lines](auto matches) { return std::count_if(lines.begin(), lines.end(), matches); };
  // Two reports from the file sink's exception handler and two console lines, all captured from
  // std::clog.
  EXPECT_EQ(lines.size(), 4U) << console.text();
  EXPECT_EQ(count([](const std::string& line) {
              return line.rfind("Exception caught in log file sink: Failed to open the log file", 0) == 0;
            }),
            2);
  for (const std::string text : {"[warning] first", "[warning] second"}) {
    EXPECT_EQ(count([&text](const std::string& line) { return line.find(text) != std::string::npos; }), 1)
        << console.text();
  }
}

TEST_F(LogSetup, FileLinesAreNeverColoured) {
  LogConfig config;
  config.appName = app_;
  // The inner braces set the first member of the format, `colored`.
  config.console = LogConfig::ConsoleSink{{true}};
  config.file = LogConfig::FileSink{};
  config.file->path = (work_.path() / "logs").string();
  // Asks for colour in the file as well; `installFileSink` switches it off, so not even the
  // closing reset code may appear there.
  config.file->format.colored = true;
  StreamCapture console(std::clog);
  StreamCapture out(std::cout);
  ASSERT_TRUE(initLogs(config));
  detail::LogRecord(Severity::error) << "red";
  EXPECT_EQ(console.text().rfind("\x1b[31m", 0), 0U) << console.text();
  const std::string file = onlyLogFile(work_.path() / "logs");
  EXPECT_EQ(file.find('\x1b'), std::string::npos) << file;
  EXPECT_NE(file.find("[error] red\n"), std::string::npos) << file;
}

TEST_F(LogSetup, ConsoleAndFileFollowTheirOwnLevels) {
  StreamCapture console(std::clog);
  StreamCapture out(std::cout);
  ASSERT_TRUE(initLogs(app_, (work_.path() / "logs").string(), true, {}));
  // The levels change after the sinks are installed and still apply, because each sink was given a
  // function that returns its level. Info is then below the console's threshold but not the
  // file's, and trace is below both.
  setLogLevel(Severity::warning, LogSink::console);
  setLogLevel(Severity::debug, LogSink::file);
  detail::LogRecord(Severity::info) << "file only";
  detail::LogRecord(Severity::trace) << "nowhere";
  detail::LogRecord(Severity::warning) << "both";
  const auto consoleLines = linesOf(console.text());
  ASSERT_EQ(consoleLines.size(), 1U);
  EXPECT_NE(consoleLines[0].find("both"), std::string::npos);
  const auto fileLines = linesOf(onlyLogFile(work_.path() / "logs"));
  ASSERT_EQ(fileLines.size(), 2U);
  EXPECT_NE(fileLines[0].find("[info] file only"), std::string::npos);
  EXPECT_NE(fileLines[1].find("[warning] both"), std::string::npos);
}

TEST_F(LogSetup, TheLogPathTakesEffectAtTheNextInitOrAtOnce) {
  const auto first = work_.path() / "first";
  const auto second = work_.path() / "second";
  // With logging off the path is only stored; the directory appears when `initLogs` runs.
  setLogPathApplication(first.string());
  EXPECT_FALSE(isLoggingEnabled());
  EXPECT_EQ(getLogPathApplication(), first.string());
  EXPECT_FALSE(fs::exists(first));

  StreamCapture console(std::clog);
  StreamCapture out(std::cout);
  ASSERT_TRUE(initLogs(app_));
  detail::LogRecord(Severity::status) << "in first";
  // With logging on, the same call closes the sinks and starts again under the last application
  // name, so the next record goes to the second directory while the console continues.
  setLogPathApplication(second.string());
  detail::LogRecord(Severity::status) << "in second";
  EXPECT_NE(onlyLogFile(first).find("in first"), std::string::npos);
  EXPECT_EQ(linesOf(onlyLogFile(second)).size(), 1U);
  EXPECT_EQ(linesOf(console.text()).size(), 2U);
  EXPECT_EQ(out.text(), "Will log to directory '" + first.string() + "'.\nWill log to directory '" +
                            second.string() + "'.\n");
}

TEST_F(LogSetup, TheShortFormWithoutFileInstallsConsoleOnly) {
  StreamCapture console(std::clog);
  StreamCapture out(std::cout);
  // With the flag false the path is ignored: the directory is neither created nor announced on
  // std::cout.
  ASSERT_TRUE(initLogs(app_, (work_.path() / "unused").string(), false, {}));
  detail::LogRecord(Severity::status) << "console";
  EXPECT_EQ(out.text(), "");
  EXPECT_FALSE(fs::exists(work_.path() / "unused"));
  EXPECT_EQ(linesOf(console.text()).size(), 1U);
}

}  // namespace
}  // namespace vornak::logging
