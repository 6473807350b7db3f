#pragma once
// Test helpers: a fresh directory under /tmp, removed with everything in it at the end of the test,
// and the files in it.

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vornak::logging::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/vornak-logging-test-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path_, ignored);
  }
  const boost::filesystem::path& path() const { return path_; }

 private:
  boost::filesystem::path path_;
};

inline std::string readFile(const boost::filesystem::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const boost::filesystem::path& path, const std::string& text) {
  std::ofstream(path.string(), std::ios::binary) << text;
}

// Names of the regular files directly in `directory`, sorted.
inline std::vector<std::string> fileNames(const boost::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : boost::filesystem::directory_iterator(directory)) {
    if (boost::filesystem::is_regular_file(entry.symlink_status())) {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Another program of the user, as a thread: creates the files `names` in `directory` and deletes
// them, over and over, until destroyed.
class ChurningFiles {
 public:
  ChurningFiles(const boost::filesystem::path& directory, std::vector<std::string> names)
      : thread_([this, directory, names = std::move(names)] {
          while (!done_.load()) {
            for (const auto& name : names) {
              writeFile(directory / name, "x\n");
            }
            for (const auto& name : names) {
              boost::system::error_code ignored;
              boost::filesystem::remove(directory / name, ignored);
            }
          }
        }) {}
  ChurningFiles(const ChurningFiles&) = delete;
  ChurningFiles& operator=(const ChurningFiles&) = delete;
  ~ChurningFiles() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace vornak::logging::testing
