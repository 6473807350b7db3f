#include "logging/src/log_file_sink.h"

#include "logging/src/time_utils.h"

#include <fmt/format.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>
#include <vector>

namespace vornak::logging::detail {
namespace {

namespace fs = boost::filesystem;

[[noreturn]] void throwErrno(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, boost::system::error_code(errno, boost::system::system_category()));
}

void writeAll(int descriptor, const char* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    const ssize_t n = ::write(descriptor, data, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throwErrno("Failed to write to the log file", path);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

RotatingFileBackend::RotatingFileBackend(Settings settings)
    : settings_(std::move(settings)),
      collector_(boost::log::sinks::file::make_collector(
          boost::log::keywords::target = settings_.directory,
          boost::log::keywords::max_size = settings_.maxSize,
          boost::log::keywords::min_free_space = settings_.minFreeSpace,
          boost::log::keywords::max_files = settings_.maxFiles)) {}

RotatingFileBackend::~RotatingFileBackend() {
  try {
    rotate();
  } catch (...) {
    // The file stays where it is, uncounted by the collector; nothing else is lost.
  }
}

void RotatingFileBackend::consume(const boost::log::record_view& /*record*/, const std::string& line) {
  const bool addLineBreak = line.empty() || line.back() != '\n';
  const std::uint64_t size = line.size() + (addLineBreak ? 1 : 0);
  // A child forked after the file was opened leaves it to its parent and writes a file of its own:
  // each process's records stay together, and each counts its own file's size.
  if (descriptor_ >= 0 && (owner_ != ::getpid() || written_ + size >= settings_.rotationSize)) {
    rotate();
  }
  if (descriptor_ < 0) {
    openNextFile();
  }
  writeAll(descriptor_, line.data(), line.size(), currentFile_);
  if (addLineBreak) {
    writeAll(descriptor_, "\n", 1, currentFile_);
  }
  written_ += size;
}

std::uintmax_t RotatingFileBackend::scanForFiles() {
  const auto result = collector_->scan_for_files(
      boost::log::sinks::file::scan_matching, settings_.directory / (settings_.appName + "_%Y%m%d_%5N.log"));
  if (result.last_file_counter) {
    counter_ = *result.last_file_counter + 1;
  }
  return result.found_count;
}

void RotatingFileBackend::openNextFile() {
  const auto date = formatTime(boost::posix_time::second_clock::local_time(), "%Y%m%d");
  for (;; ++counter_) {
    auto path = settings_.directory / fmt::format("{}_{}_{:05}.log", settings_.appName, date, counter_);
    // Only a file that this call creates is written: a name that exists belongs to another program
    // or process of the user (which took the number after this one scanned the directory), or is a
    // symbolic link planted to redirect the writes; either way the next number is tried.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor >= 0) {
      ++counter_;
      descriptor_ = descriptor;
      owner_ = ::getpid();
      currentFile_ = std::move(path);
      written_ = 0;
      return;
    }
    if (errno != EEXIST) {
      throwErrno("Failed to open the log file", path);
    }
  }
}

void RotatingFileBackend::rotate() {
  if (descriptor_ < 0) {
    return;
  }
  ::close(descriptor_);
  descriptor_ = -1;
  const auto closed = std::exchange(currentFile_, fs::path());
  if (owner_ == ::getpid()) {
    collector_->store_file(closed);
  }
}

void enforceMaxLogFilesLimit(const fs::path& directory, const std::string& appName, std::uint64_t maxFiles) {
  const std::string prefix = appName + "_";
  std::vector<std::pair<std::time_t, fs::path>> files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const auto name = entry.path().filename().string();
    if (entry.status().type() == fs::regular_file && name.compare(0, prefix.size(), prefix) == 0) {
      files.emplace_back(fs::last_write_time(entry.path()), entry.path());
    }
  }
  if (files.size() <= maxFiles) {
    return;
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto it = files.begin() + static_cast<std::ptrdiff_t>(maxFiles); it != files.end(); ++it) {
    fs::remove(it->second);
  }
}

}  // namespace vornak::logging::detail
