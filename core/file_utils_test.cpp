/*
 * Exercises the file helpers on real files in a temporary folder, and the name helpers on tables
 * of inputs and results. `TempFolder` gives each test its own folder; `BrowseTo` builds on it and
 * puts a recording script in place of the desktop's opener by changing PATH. PATH and the current
 * folder belong to the whole process, so these tests must not run at the same time on several
 * threads of one process.
 */
#include "core/file_utils.h"

#include "vornak/build_info.h"

#include <gtest/gtest.h>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornak {
namespace {

namespace fs = boost::filesystem;

// A fresh folder, removed with its content at the end of the test.
class TempFolder : public testing::Test {
 protected:
  void SetUp() override {
    // Each "%" becomes a random hexadecimal digit, so test programs running side by side do not
    // share a folder.
    folder_ = fs::temp_directory_path() / fs::unique_path("core-file-utils-%%%%-%%%%-%%%%");
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  static void writeFile(const fs::path& path, const std::string& content) {
    // The stream is closed when the function returns, so the content is on file before the code
    // under test opens it.
    fs::ofstream out(path);
    out << content;
  }
  static std::string readFile(const fs::path& path) {
    fs::ifstream in(path);
    // These iterators read every character, including spaces and line ends, which formatted
    // reading would skip.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::size_t entryCount() const {
    // Counts direct entries only; a default-constructed iterator marks the end.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()));
  }

  fs::path folder_;
};

using CanCreateFileForWriting = TempFolder;

// The empty folder afterwards proves that the file created for the trial was removed again.
TEST_F(CanCreateFileForWriting, NewFileInAWritableFolderIsPossibleAndLeavesNothingBehind) {
  EXPECT_TRUE(canCreateFileForWriting(folder_ / "AppLog.log"));
  EXPECT_EQ(entryCount(), 0u);
}

TEST_F(CanCreateFileForWriting, FileInAMissingFolderIsImpossibleAndCreatesNothing) {
  EXPECT_FALSE(canCreateFileForWriting(folder_ / "missing" / "AppLog.log"));
  EXPECT_FALSE(fs::exists(folder_ / "missing"));
}

// Opening for appending is what keeps the content; opening for plain output would empty the file.
TEST_F(CanCreateFileForWriting, ExistingWritableFileIsKeptWithItsContent) {
  const auto path = folder_ / "kept.log";
  writeFile(path, "old content");
  EXPECT_TRUE(canCreateFileForWriting(path));
  EXPECT_EQ(readFile(path), "old content");
}

TEST_F(CanCreateFileForWriting, ExistingFolderIsNoFileToWrite) {
  fs::create_directory(folder_ / "sub");
  EXPECT_FALSE(canCreateFileForWriting(folder_ / "sub"));
  EXPECT_TRUE(fs::is_directory(folder_ / "sub"));
}

// The build folder without its last `levels` components.
std::string buildFolderUp(int levels) {
  // Cuts from the last "/" to the end once per level: "/a/b/c" with 2 levels gives "/a". The
  // folder needs at least that many slashes, otherwise `rfind` finds none and `erase` throws.
  std::string dir = build::binaryDir;
  for (int i = 0; i < levels; ++i) {
    dir.erase(dir.rfind('/'));
  }
  return dir;
}

// With a build folder "/w/build", "../core/x.cpp" gives "/w/core/x.cpp", and a second ".." takes
// off "/w" as well. "c:x.cpp" stays as it is although it has no slash, because only the colon in
// second place is looked at.
TEST(MakeCanonicalSourceFileName, ResolvesNamesRelativeToTheBuildFolder) {
  struct NameCase {
    std::string name;
    std::string expected;
  };
  const std::vector<NameCase> cases = {
      {"/abs/core/x.cpp", "/abs/core/x.cpp"},
      {"C:/src/x.cpp", "C:/src/x.cpp"},
      {"c:x.cpp", "c:x.cpp"},
      {"../core/x.cpp", buildFolderUp(1) + "/core/x.cpp"},
      {"../../core/x.cpp", buildFolderUp(2) + "/core/x.cpp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(makeCanonicalSourceFileName(c.name), c.expected) << c.name;
  }
}

// The function drops the first two characters of a relative name as its "..", and `substr` throws
// when there are fewer than two.
TEST(MakeCanonicalSourceFileName, TooShortRelativeNameIsOutOfRange) {
  EXPECT_THROW(makeCanonicalSourceFileName(""), std::out_of_range);
  EXPECT_THROW(makeCanonicalSourceFileName("a"), std::out_of_range);
}

// Puts a stand-in for the opener first on PATH; it records its arguments, one per line.
class BrowseTo : public TempFolder {
 protected:
  void SetUp() override {
    // A command containing a slash is run from that very path without a search of PATH, so the
    // script could not take its place. Skipping before the base set-up leaves `folder_` empty,
    // which `TearDown` relies on.
    if (std::string(build::browseCommand).find('/') != std::string::npos) {
      GTEST_SKIP() << "the opener is configured as a path; no stand-in can replace it";
    }
    TempFolder::SetUp();
    bin_ = folder_ / "bin";
    fs::create_directory(bin_);
    record_ = folder_ / "opened.txt";
    const auto opener = bin_ / build::browseCommand;
    writeFile(opener,
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record_.string() + "'; done\n");
    // Includes the right to execute, without which the script could not be started.
    fs::permissions(opener, fs::owner_all);
    const char* path = std::getenv("PATH");
    savedPath_ = path != nullptr ? path : "";
    // The script's folder comes first, so it wins over an installed opener, and the old folders
    // stay reachable behind it.
    setenv("PATH", (bin_.string() + ":" + savedPath_).c_str(), 1);
  }
  void TearDown() override {
    // After a skipped `SetUp` neither the folder nor the saved PATH was set; restoring then would
    // replace PATH with an empty text.
    if (!folder_.empty()) {
      setenv("PATH", savedPath_.c_str(), 1);
      TempFolder::TearDown();
    }
  }

  // The arguments the opener was run with, or "" when it never ran.
  std::string opened() const { return fs::exists(record_) ? readFile(record_) : ""; }

  fs::path bin_;
  fs::path record_;
  std::string savedPath_;
};

// The walk goes from "deeper" to "missing" to "docs", the first that exists. `browseTo` waits for
// the opener to end, so the record is complete when it is read.
TEST_F(BrowseTo, MissingPathOpensTheNearestExistingFolder) {
  fs::create_directory(folder_ / "docs");
  EXPECT_TRUE(browseTo((folder_ / "docs" / "missing" / "deeper").string()));
  EXPECT_EQ(opened(), (folder_ / "docs").string() + "\n");
}

TEST_F(BrowseTo, ExistingFileOpensItsFolder) {
  writeFile(folder_ / "file.txt", "x");
  EXPECT_TRUE(browseTo((folder_ / "file.txt").string()));
  EXPECT_EQ(opened(), folder_.string() + "\n");
}

// A shell would split this name at the space and the semicolon and run the `touch`, leaving a file
// in the current folder. One recorded line shows that the name arrived whole.
TEST_F(BrowseTo, FolderNameIsPassedAsOneArgumentWithoutAShell) {
  const auto odd = folder_ / "a b;$(touch pwned) 'q'";
  fs::create_directory(odd);
  EXPECT_TRUE(browseTo(odd.string()));
  EXPECT_EQ(opened(), odd.string() + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
}

// The relative path is shortened to its first part, which has no parent and does not exist, so the
// walk ends without a folder.
TEST_F(BrowseTo, NothingRunsForAnEmptyPathOrARelativePathThatDoesNotExist) {
  EXPECT_FALSE(browseTo(""));
  EXPECT_FALSE(browseTo("no-such-folder-here/sub/file"));
  EXPECT_EQ(opened(), "");
}

TEST_F(BrowseTo, BareFileNameOpensTheCurrentFolder) {
  const auto previous = fs::current_path();
  fs::current_path(folder_);
  writeFile("file.txt", "x");
  const bool started = browseTo("file.txt");
  // Restored before the checks, so that later tests start from the usual current folder.
  fs::current_path(previous);
  EXPECT_TRUE(started);
  EXPECT_EQ(opened(), ".\n");
}

TEST_F(BrowseTo, MissingOpenerCannotBeStarted) {
  fs::remove(bin_ / build::browseCommand);
  // PATH now holds only the emptied folder, so an installed opener cannot be found instead. The
  // folder to show does exist, which leaves the failed start as the only reason for false.
  setenv("PATH", bin_.string().c_str(), 1);
  EXPECT_FALSE(browseTo(folder_.string()));
}

// The order matters: "a/../b" loses "../" first and then "/", giving "ab"; with "/" removed first,
// "a..b" would remain. The test for "." and ".." comes after all removals, since ".:." turns into
// ".." only once the colon is gone.
TEST(SanitizeFilename, RemovesPathAndReservedCharactersInOrder) {
  struct NameCase {
    std::string name;
    std::string expected;
  };
  const std::vector<NameCase> cases = {
      {"report.txt", "report.txt"},
      {"a/../b", "ab"},
      {"../../etc/passwd", "etcpasswd"},
      {"..\\..\\win\\ini", "winini"},
      {"a:b*c?d\"e|f<g>h", "abcdefgh"},
      {"...", "..."},
      {".hidden", ".hidden"},
      // Names that would stand for the folder itself or its parent.
      {"", "_"},
      {".", "_"},
      {"..", "_"},
      {"../", "_"},
      {"./", "_"},
      {"/", "_"},
      {".:.", "_"},
      {"<>", "_"},
  };
  for (const auto& c : cases) {
    auto name = c.name;
    sanitizeFilename(name);
    EXPECT_EQ(name, c.expected) << '"' << c.name << '"';
  }
}

// Only the last extension is split off: "Prn.tar.gz" has the stem "Prn.tar" and stays, while
// "prn.gz" has the stem "prn" and becomes ".gz". The stem has to match as a whole, so "COM10" and
// "xcom1.txt" are kept. Separators go first, which makes "a/com1.txt" the harmless "acom1.txt" but
// turns "../PRN" into the reserved "PRN" and so into "_".
TEST(SanitizeInvalidFilename, ReducesReservedDeviceNamesToTheirExtension) {
  struct NameCase {
    std::string name;
    std::string expected;
  };
  const std::vector<NameCase> cases = {
      {"com1.txt", ".txt"}, {"COM9.log", ".log"}, {"Prn.tar.gz", "Prn.tar.gz"}, {"prn.gz", ".gz"},
      {"PRN", "_"},         {"com3", "_"},        {"COM10", "COM10"},           {"COM0", "COM0"},
      {"AUX", "AUX"},       {"CON", "CON"},       {"xcom1.txt", "xcom1.txt"},   {"a/com1.txt", "acom1.txt"},
      {"../PRN", "_"},      {"..", "_"},
  };
  for (const auto& c : cases) {
    auto name = c.name;
    sanitizeInvalidFilename(name);
    EXPECT_EQ(name, c.expected) << '"' << c.name << '"';
  }
}

}  // namespace
}  // namespace vornak
