#pragma once
// Test helper: a fresh directory under /tmp, removed with everything in it at the end of the test.

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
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

}  // namespace vornak::logging::testing
