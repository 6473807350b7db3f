#include "logging/src/log_file_sink.h"

#include "logging/src/test_temp_dir.h"
#include "logging/src/time_utils.h"

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/exception.hpp>

#include <ctime>

namespace vornak::logging::detail {
namespace {

namespace fs = boost::filesystem;
using testing::fileNames;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::string today() {
  return formatTime(boost::posix_time::second_clock::local_time(), "%Y%m%d");
}

std::string logName(const std::string& app, int counter) {
  return app + "_" + today() + "_" + std::string(5 - std::to_string(counter).size(), '0') +
         std::to_string(counter) + ".log";
}

RotatingFileBackend::Settings settingsFor(const fs::path& dir, std::uint64_t rotationSize = 4 << 20,
                                          std::uint64_t maxFiles = 512) {
  return {dir, "App", rotationSize, maxFiles, std::uint64_t{1} << 40, 0};
}

TEST(RotatingFileBackend, WritesWholeLinesAndRotatesBeforeTheSizeIsReached) {
  TempDir dir;
  {
    RotatingFileBackend backend(settingsFor(dir.path(), 12));
    backend.consume({}, "first");     // 6 bytes
    backend.consume({}, "second\n");  // 6 + 7 >= 12: a new file
    backend.consume({}, "x");
    EXPECT_EQ(backend.currentFileName(), dir.path() / logName("App", 1));
  }
  EXPECT_EQ(fileNames(dir.path()), (std::vector<std::string>{logName("App", 0), logName("App", 1)}));
  EXPECT_EQ(readFile(dir.path() / logName("App", 0)), "first\n");
  EXPECT_EQ(readFile(dir.path() / logName("App", 1)), "second\nx\n");
}

TEST(RotatingFileBackend, NumberingContinuesAfterTheHighestExistingFile) {
  TempDir dir;
  writeFile(dir.path() / logName("App", 7), "old\n");
  writeFile(dir.path() / logName("App", 3), "older\n");
  RotatingFileBackend backend(settingsFor(dir.path()));
  EXPECT_EQ(backend.scanForFiles(), 2U);
  backend.consume({}, "new");
  EXPECT_EQ(backend.currentFileName(), dir.path() / logName("App", 8));
  EXPECT_EQ(readFile(dir.path() / logName("App", 7)), "old\n");
}

TEST(RotatingFileBackend, RefusesToWriteThroughASymbolicLink) {
  TempDir dir;
  const auto victim = dir.path() / "victim.txt";
  writeFile(victim, "precious");
  fs::create_symlink(victim, dir.path() / logName("App", 0));
  RotatingFileBackend backend(settingsFor(dir.path()));
  EXPECT_THROW(backend.consume({}, "overwrite?"), fs::filesystem_error);
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_TRUE(backend.currentFileName().empty());
}

TEST(RotatingFileBackend, TheCollectorKeepsOnlyTheNewestFiles) {
  TempDir dir;
  {
    RotatingFileBackend backend(settingsFor(dir.path(), 1, 2));  // every line its own file
    for (const char* line : {"a", "b", "c", "d"}) {
      backend.consume({}, line);
    }
  }
  EXPECT_EQ(fileNames(dir.path()), (std::vector<std::string>{logName("App", 2), logName("App", 3)}));
}

TEST(EnforceMaxLogFilesLimit, DeletesOnlyTheOldestFilesOfTheApplication) {
  TempDir dir;
  const std::time_t base = 1700000000;
  for (int i = 0; i < 600; ++i) {
    const auto path = dir.path() / ("App_" + std::to_string(i) + ".log");
    writeFile(path, "x");
    fs::last_write_time(path, base + i);
  }
  const std::vector<std::string> untouched{"AppLog.log", "Other_1.log", "app_lower.log"};
  for (const auto& name : untouched) {
    writeFile(dir.path() / name, "keep");
    fs::last_write_time(dir.path() / name, base - 1000);
  }
  fs::create_directory(dir.path() / "App_subdir");
  fs::last_write_time(dir.path() / "App_subdir", base - 1000);

  enforceMaxLogFilesLimit(dir.path(), "App", 512);

  const auto names = fileNames(dir.path());
  EXPECT_EQ(names.size(), 512U + untouched.size());
  for (int i = 0; i < 88; ++i) {
    EXPECT_FALSE(fs::exists(dir.path() / ("App_" + std::to_string(i) + ".log"))) << i;
  }
  for (int i = 88; i < 600; ++i) {
    EXPECT_TRUE(fs::exists(dir.path() / ("App_" + std::to_string(i) + ".log"))) << i;
  }
  for (const auto& name : untouched) {
    EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "App_subdir"));
}

}  // namespace
}  // namespace vornak::logging::detail
