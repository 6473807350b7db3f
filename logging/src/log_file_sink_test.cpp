/*
 * Exercises the rotating backend and its collector on real files in temporary directories,
 * comparing the names and bytes left on disk with what was fed in. Each test picks limits small
 * enough for a few short lines to cross them, or large enough never to matter, so that one rule
 * acts at a time. Where a test puts the backend in an inner block, leaving the block closes the
 * last file and runs the final collection before the directory is checked. `scanForFiles` is
 * called first wherever numbering has to start from files already present.
 */
#include "logging/src/log_file_sink.h"

#include "logging/src/test_temp_dir.h"
#include "logging/src/time_utils.h"

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <limits>

namespace vornak::logging::detail {
namespace {

namespace fs = boost::filesystem;
using testing::ChurningFiles;
using testing::fileNames;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::string today() {
  return formatTime(boost::posix_time::second_clock::local_time(), "%Y%m%d");
}

// Pads the number to five digits, so 7 gives "00007". `counter` must have at most five digits: the
// subtraction is unsigned and would wrap for a longer number.
std::string logName(const std::string& app, int counter) {
  return app + "_" + today() + "_" + std::string(5 - std::to_string(counter).size(), '0') +
         std::to_string(counter) + ".log";
}

// By default neither size nor free space triggers a deletion here: 2^40 bytes is far above what
// these tests write, and a required free space of 0 is met by every file system.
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
    // The added line break counts too: 7 + 2 = 9 bytes stays below 12, so this line shares the
    // file with "second".
    backend.consume({}, "x");
    EXPECT_EQ(backend.currentFileName(), dir.path() / logName("App", 1));
  }
  EXPECT_EQ(fileNames(dir.path()), (std::vector<std::string>{logName("App", 0), logName("App", 1)}));
  EXPECT_EQ(readFile(dir.path() / logName("App", 0)), "first\n");
  EXPECT_EQ(readFile(dir.path() / logName("App", 1)), "second\nx\n");
}

TEST(RotatingFileBackend, NumberingContinuesAfterTheHighestExistingFile) {
  TempDir dir;
  // The higher number is written first, so neither creation order nor the number of files (2)
  // could lead to the expected 8.
  writeFile(dir.path() / logName("App", 7), "old\n");
  writeFile(dir.path() / logName("App", 3), "older\n");
  RotatingFileBackend backend(settingsFor(dir.path()));
  EXPECT_EQ(backend.scanForFiles(), 2U);
  backend.consume({}, "new");
  EXPECT_EQ(backend.currentFileName(), dir.path() / logName("App", 8));
  EXPECT_EQ(readFile(dir.path() / logName("App", 7)), "old\n");
}

TEST(RotatingFileBackend, NeverWritesIntoAFileThatItDidNotCreate) {
  // Names taken after the scan: by another program of the user, which took the next numbers (and
  // one beyond that this backend's rotation reaches), and by a symbolic link planted to redirect
  // the writes.
  TempDir dir;
  const auto victim = dir.path() / "victim.txt";
  writeFile(victim, "precious");
  // "second, rotated" and its line break take 16 bytes, just under 17, so the line fits whole into
  // a new file. After the 6 bytes of "first" it would make 22, which forces the rotation.
  RotatingFileBackend backend(settingsFor(dir.path(), 17));
  // The scan has to come before the rival files are written: it leaves the counter at 0, so the
  // backend runs into the taken names instead of starting beyond them.
  EXPECT_EQ(backend.scanForFiles(), 0U);
  writeFile(dir.path() / logName("App", 0), "another program's\n");
  fs::create_symlink(victim, dir.path() / logName("App", 1));
  writeFile(dir.path() / logName("App", 3), "another program's later file\n");

  backend.consume({}, "first");
  EXPECT_EQ(backend.currentFileName(), dir.path() / logName("App", 2));
  // Number 3 is taken as well, so the rotation moves from 2 to 4.
  backend.consume({}, "second, rotated");
  EXPECT_EQ(backend.currentFileName(), dir.path() / logName("App", 4));

  EXPECT_EQ(readFile(dir.path() / logName("App", 0)), "another program's\n");
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_EQ(readFile(dir.path() / logName("App", 2)), "first\n");
  EXPECT_EQ(readFile(dir.path() / logName("App", 3)), "another program's later file\n");
  EXPECT_EQ(readFile(dir.path() / logName("App", 4)), "second, rotated\n");
}

TEST(RotatingFileBackend, AForkedChildWritesAFileOfItsOwn) {
  // Forked before the first record, the child and the parent each create their own file; forked
  // after it, the child leaves the parent's open file alone.
  for (const bool parentWroteFirst : {false, true}) {
    SCOPED_TRACE(parentWroteFirst ? "forked after the first record" : "forked before any record");
    TempDir dir;
    {
      RotatingFileBackend backend(settingsFor(dir.path()));
      if (parentWroteFirst) {
        backend.consume({}, "parent before");
      }
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      // The child reports through its exit status, because a failed expectation in its copy of the
      // test would not reach the parent. It leaves with `_exit`, which skips the destructors of
      // `backend` and `dir` and the remaining tests.
      if (child == 0) {
        backend.consume({}, "child");
        ::_exit(backend.currentFileName() == dir.path() / logName("App", parentWroteFirst ? 1 : 0) ? 0 : 1);
      }
      int status = 0;
      // Waiting here fixes the order of creation. When nothing was written before the fork, the
      // child takes number 0 and the parent, writing afterwards, number 1.
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_EQ(status, 0);
      backend.consume({}, "parent after");
    }
    const auto parentFile = dir.path() / logName("App", parentWroteFirst ? 0 : 1);
    const auto childFile = dir.path() / logName("App", parentWroteFirst ? 1 : 0);
    EXPECT_EQ(readFile(parentFile), parentWroteFirst ? "parent before\nparent after\n" : "parent after\n");
    EXPECT_EQ(readFile(childFile), "child\n");
    EXPECT_EQ(fileNames(dir.path()).size(), 2U);
  }
}

TEST(RotatingFileBackend, TheCollectorKeepsOnlyTheNewestFiles) {
  TempDir dir;
  {
    // A one-letter line takes 2 bytes, which fits below 3, while a second one would make 4 and so
    // starts the next file.
    RotatingFileBackend backend(settingsFor(dir.path(), 3, 2));  // every line its own file
    for (const char* line : {"a", "b", "c", "d"}) {
      backend.consume({}, line);
    }
  }
  EXPECT_EQ(fileNames(dir.path()), (std::vector<std::string>{logName("App", 2), logName("App", 3)}));
}

TEST(RotatingFileBackend, ALineLongerThanAFileCanHoldIsCutToFit) {
  // 40 bytes of two-byte characters after "xy": the cut falls inside one of them and backs up to
  // its start.
  TempDir dir;
  std::string eAcute;
  for (int i = 0; i < 20; ++i) {
    eAcute += "\xc3\xa9";
  }
  {
    RotatingFileBackend backend(settingsFor(dir.path(), 32));
    backend.consume({}, "short");
    backend.consume({}, "xy" + eAcute + "\n");
    backend.consume({}, "after");
  }
  EXPECT_EQ(fileNames(dir.path()),
            (std::vector<std::string>{logName("App", 0), logName("App", 1), logName("App", 2)}));
  EXPECT_EQ(readFile(dir.path() / logName("App", 0)), "short\n");
  // At most 31 bytes fit below the limit of 32. The marker takes 25 and the line break 1, leaving
  // 5 for text: "xy", one whole character and half of the next. Dropping that half keeps 4 of the
  // 42 bytes, hence 38 left out, and the line ends up 30 bytes long.
  EXPECT_EQ(readFile(dir.path() / logName("App", 1)), "xy\xc3\xa9 [cut: 38 bytes left out]\n");
  EXPECT_EQ(readFile(dir.path() / logName("App", 2)), "after\n");
  EXPECT_EQ(fs::status(dir.path() / logName("App", 0)).permissions(), fs::owner_read | fs::owner_write);
}

TEST(CollectLogFiles, AFileThatAProcessStillWritesCountsButStays) {
  // The oldest file belongs to a writer that is still open; older files of ended writers, and
  // the files that the collecting backend has ended, go by each limit in turn.
  struct Limits {
    const char* name;
    std::uint64_t maxFiles;
    std::uint64_t maxSize;
    std::uint64_t minFreeSpace;
  };
  // The same value works in opposite ways: as a maximum it switches the limit off, while as the
  // required free space it can't be met, so the collector has to delete everything it may.
  constexpr auto none = std::numeric_limits<std::uint64_t>::max();
  for (const auto& limits :
       {Limits{"count", 1, none, 0}, Limits{"size", 512, 1, 0}, Limits{"free space", 512, none, none}}) {
    SCOPED_TRACE(limits.name);
    TempDir dir;
    const std::time_t base = 1700000000;
    writeFile(dir.path() / logName("App", 0), "ended\n");
    fs::last_write_time(dir.path() / logName("App", 0), base + 1);
    // Stays open across the collection below, since its lock lasts only as long as its descriptor.
    // A flock lock belongs to the opened file rather than the process, so the second backend meets
    // it even within this one process.
    RotatingFileBackend live(settingsFor(dir.path()));
    live.scanForFiles();
    live.consume({}, "live");
    const auto liveFile = live.currentFileName();
    // Makes the live file one second older than the ended one, so it would be the first to go if
    // the lock were ignored.
    fs::last_write_time(liveFile, base);

    {
      RotatingFileBackend collecting(
          {dir.path(), "App", 8, limits.maxFiles, limits.maxSize, limits.minFreeSpace});
      collecting.scanForFiles();
      collecting.consume({}, "first");
      // 6 + 7 = 13 bytes reaches the limit of 8. Files 0 and 2 have ended and are deleted, the
      // live file 1 stays, and "second" goes into file 3.
      collecting.consume({}, "second");  // the first file ends: a collection
      EXPECT_EQ(fileNames(dir.path()),
                (std::vector<std::string>{liveFile.filename().string(), logName("App", 3)}));
    }
    live.consume({}, "still live");
    // Read by name: a deleted file would still accept writes through the open descriptor, but
    // could no longer be found here.
    EXPECT_EQ(readFile(liveFile), "live\nstill live\n");
  }
}

TEST(CollectLogFiles, FilesThatVanishDuringAScanAreSkipped) {
  // Another process creates and deletes log files while this one scans and collects the directory.
  TempDir dir;
  for (int i = 0; i < 600; ++i) {
    writeFile(dir.path() / logName("App", i), "x");
  }
  std::vector<std::string> names;
  for (int i = 1000; i < 1100; ++i) {
    names.push_back(logName("App", i));
  }
  const ChurningFiles other(dir.path(), std::move(names));
  RotatingFileBackend backend(settingsFor(dir.path()));
  for (int round = 0; round < 200; ++round) {
    EXPECT_NO_THROW(backend.scanForFiles());
    // Only the count limit is active. The first round already has at least 50 files to delete, so
    // deletion as well as listing runs alongside the other process.
    EXPECT_NO_THROW(collectLogFiles(dir.path(), "App", 550, std::numeric_limits<std::uint64_t>::max(), 0));
  }
}

TEST(CollectLogFiles, DeletesOnlyTheOldestFilesOfTheApplication) {
  TempDir dir;
  const std::time_t base = 1700000000;
  for (int i = 0; i < 600; ++i) {
    // Unpadded numbers make name order differ from age: "App_10.log" sorts before "App_2.log".
    // Only the modification times set below give the expected order.
    const auto path = dir.path() / ("App_" + std::to_string(i) + ".log");
    writeFile(path, "x");
    fs::last_write_time(path, base + i);
  }
  // Near misses of the prefix "App_": no underscore, another name, and different case.
  const std::vector<std::string> untouched{"AppLog.log", "Other_1.log", "app_lower.log"};
  for (const auto& name : untouched) {
    writeFile(dir.path() / name, "keep");
    // Older than every "App_" file, so these would be deleted first if they were taken for log
    // files of the application.
    fs::last_write_time(dir.path() / name, base - 1000);
  }
  // Has the right prefix and a great age, but is not a regular file.
  fs::create_directory(dir.path() / "App_subdir");
  fs::last_write_time(dir.path() / "App_subdir", base - 1000);

  collectLogFiles(dir.path(), "App", 512, std::numeric_limits<std::uint64_t>::max(), 0);

  const auto names = fileNames(dir.path());
  EXPECT_EQ(names.size(), 512U + untouched.size());
  // 600 - 512 = 88 files have to go, the oldest being 0 to 87.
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
