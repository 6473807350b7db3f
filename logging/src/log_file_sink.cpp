#include "logging/src/log_file_sink.h"

#include "logging/src/time_utils.h"

#include <fmt/format.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>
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

// A log file of the directory as a collection found it.
struct StoredLogFile {
  fs::path path;
  std::time_t written;
  std::uintmax_t size;
};

// The regular files whose names begin with "<app>_", oldest first (by name within one second, which
// is the order of their numbers). A file that another process deletes while the directory is read
// is left out; a directory that cannot be read raises.
std::vector<StoredLogFile> listLogFiles(const fs::path& directory, const std::string& appName) {
  const std::string prefix = appName + "_";
  boost::system::error_code error;
  fs::directory_iterator entry(directory, error);
  if (error) {
    throw fs::filesystem_error("Cannot read the log directory", directory, error);
  }
  std::vector<StoredLogFile> files;
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    struct stat status{};
    if (name.starts_with(prefix) && ::lstat(entry->path().c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      files.push_back({entry->path(), status.st_mtime, static_cast<std::uintmax_t>(status.st_size)});
    }
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return std::tie(a.written, a.path) < std::tie(b.written, b.path);
  });
  return files;
}

// The number of "<app>_<YYYYMMDD>_<NNNNN>.log": the digits between the last "_" and ".log".
std::optional<unsigned int> fileNumber(const fs::path& path) {
  const std::string name = path.stem().string();
  const auto digits = std::string_view(name).substr(name.rfind('_') + 1);
  unsigned int number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return number;
}

// Whether the file is gone: deleted here, or by another process first. A file whose lock another
// descriptor holds is one that a process still writes, and stays; so does one whose name has been
// given to a new file since the directory was read.
bool deleteUnlessWritten(const fs::path& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) {
    return errno == ENOENT;
  }
  bool gone = false;
  struct stat opened{};
  struct stat named{};
  if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0 && ::fstat(descriptor, &opened) == 0) {
    if (::lstat(path.c_str(), &named) != 0) {
      gone = errno == ENOENT;
    } else if (named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      gone = ::unlink(path.c_str()) == 0 || errno == ENOENT;
    }
  }
  ::close(descriptor);
  return gone;
}

// Takes the writer's lock on a file that this process has just created. False when a collection
// got there first: it holds the lock to delete the file, or has deleted it already. A file system
// without such locks leaves the file unlocked and written.
bool lockForWriting(int descriptor) {
  if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    return errno != EWOULDBLOCK;
  }
  struct stat status{};
  return ::fstat(descriptor, &status) != 0 || status.st_nlink > 0;
}

// What the file can take of a line that alone would fill it: the line's start, cut at a character's
// start, with a marker and a line break, all within `limit` bytes (unless the marker alone is more).
std::string cutToFit(std::string_view line, std::uint64_t limit) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
  }
  const auto marker = [](std::size_t leftOut) { return fmt::format(" [cut: {} bytes left out]\n", leftOut); };
  // The marker for the most that can be left out is the longest one.
  const auto longest = marker(line.size()).size();
  std::size_t kept = limit > longest ? std::min<std::uint64_t>(limit - longest, line.size()) : 0;
  while (kept > 0 && kept < line.size() && (static_cast<unsigned char>(line[kept]) & 0xC0) == 0x80) {
    --kept;
  }
  return std::string(line.substr(0, kept)) + marker(line.size() - kept);
}

}  // namespace

RotatingFileBackend::RotatingFileBackend(Settings settings) : settings_(std::move(settings)) {}

RotatingFileBackend::~RotatingFileBackend() {
  try {
    rotate();
  } catch (...) {
    // The directory could not be read: its files wait for the next collection.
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
  if (size >= settings_.rotationSize) {
    const std::string cut = cutToFit(line, settings_.rotationSize - 1);
    writeAll(descriptor_, cut.data(), cut.size(), currentFile_);
    written_ += cut.size();
    return;
  }
  writeAll(descriptor_, line.data(), line.size(), currentFile_);
  if (addLineBreak) {
    writeAll(descriptor_, "\n", 1, currentFile_);
  }
  written_ += size;
}

std::uintmax_t RotatingFileBackend::scanForFiles() {
  const auto files = listLogFiles(settings_.directory, settings_.appName);
  for (const auto& file : files) {
    if (const auto number = fileNumber(file.path); number && *number >= counter_) {
      counter_ = *number + 1;
    }
  }
  return files.size();
}

void RotatingFileBackend::openNextFile() {
  const auto date = formatTime(boost::posix_time::second_clock::local_time(), "%Y%m%d");
  for (;; ++counter_) {
    auto path = settings_.directory / fmt::format("{}_{}_{:05}.log", settings_.appName, date, counter_);
    // Only a file that this call creates is written: a name that exists belongs to another program
    // or process of the user (which took the number after this one scanned the directory), or is a
    // symbolic link planted to redirect the writes; either way the next number is tried.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor < 0) {
      if (errno != EEXIST) {
        throwErrno("Failed to open the log file", path);
      }
      continue;
    }
    if (!lockForWriting(descriptor)) {
      ::close(descriptor);
      continue;
    }
    ++counter_;
    descriptor_ = descriptor;
    owner_ = ::getpid();
    currentFile_ = std::move(path);
    written_ = 0;
    return;
  }
}

void RotatingFileBackend::rotate() {
  if (descriptor_ < 0) {
    return;
  }
  // Closing the last descriptor of the file releases its lock: a child forked meanwhile, which has
  // not logged yet, keeps it locked until it does or ends.
  ::close(descriptor_);
  descriptor_ = -1;
  currentFile_.clear();
  if (owner_ == ::getpid()) {
    collectLogFiles(settings_.directory, settings_.appName, settings_.maxFiles, settings_.maxSize,
                    settings_.minFreeSpace);
  }
}

void collectLogFiles(const fs::path& directory, const std::string& appName, std::uint64_t maxFiles,
                     std::uint64_t maxSize, std::uint64_t minFreeSpace) {
  const auto files = listLogFiles(directory, appName);
  std::uint64_t count = files.size();
  std::uint64_t total = 0;
  for (const auto& file : files) {
    total += file.size;
  }
  struct statvfs disk{};
  // A file system that does not tell its free space is collected by count and size only.
  std::uint64_t available = ::statvfs(directory.c_str(), &disk) == 0
                                ? static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize
                                : std::numeric_limits<std::uint64_t>::max();
  for (const auto& file : files) {
    if (count <= maxFiles && total <= maxSize && available >= minFreeSpace) {
      break;
    }
    if (deleteUnlessWritten(file.path)) {
      --count;
      total -= file.size;
      available += std::min(file.size, std::numeric_limits<std::uint64_t>::max() - available);
    }
  }
}

}  // namespace vornak::logging::detail
