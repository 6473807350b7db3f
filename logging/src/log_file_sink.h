#pragma once
// The rotating log-file writer: "<app>_<YYYYMMDD>_<NNNNN>.log" files in one directory, each one
// created by the process that writes it (never a file that exists, a symbolic link included), with
// the files whose writers have ended kept within count, size and free-space limits.

#include <boost/filesystem/path.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace vornak::logging::detail {

// Used inside a synchronous sink frontend, which serialises every call. Each record is written with
// one unbuffered write and ends with a line break (added when missing). A file is rotated when the
// next line would bring it to `rotationSize` bytes, and on destruction; a line that alone would
// bring a new file there is cut to fit, ending with a marker that says how many bytes were left
// out. Each time a file ends, the directory's log files are collected (`collectLogFiles`). Programs
// of one user share the directory: each file takes the next number that no file holds yet, so no
// process writes into another's file, and the process holds an advisory lock (flock) on the file
// it writes for as long as its descriptor is open, so that no collection deletes it meanwhile. A
// child forked after a file was opened closes its copy at its first record (leaving the file and
// its lock to the parent) and opens a file of its own.
class RotatingFileBackend
    : public boost::log::sinks::basic_formatted_sink_backend<char, boost::log::sinks::synchronized_feeding> {
 public:
  struct Settings {
    boost::filesystem::path directory;
    std::string appName;
    std::uint64_t rotationSize;
    std::uint64_t maxFiles;
    std::uint64_t maxSize;
    std::uint64_t minFreeSpace;
  };

  explicit RotatingFileBackend(Settings settings);
  RotatingFileBackend(const RotatingFileBackend&) = delete;
  RotatingFileBackend& operator=(const RotatingFileBackend&) = delete;
  // Closes the open file and collects; never throws.
  ~RotatingFileBackend();

  // Opens a file on the first record after construction or rotation. A file that cannot be created
  // for another reason than its name being taken raises boost::filesystem::filesystem_error.
  void consume(const boost::log::record_view& record, const std::string& line);
  // Nothing is buffered; present for the frontend's sake.
  void flush() {}

  // Continues the counter after the highest number that the directory's log files hold. Returns the
  // number of those files.
  std::uintmax_t scanForFiles();

  // The file being written; empty while none is open.
  const boost::filesystem::path& currentFileName() const { return currentFile_; }

 private:
  void openNextFile();
  void rotate();

  Settings settings_;
  boost::filesystem::path currentFile_;
  int descriptor_ = -1;
  pid_t owner_ = 0;  // the process that opened descriptor_
  std::uint64_t written_ = 0;
  unsigned int counter_ = 0;
};

// Deletes the oldest of the regular files of `directory` whose names begin with `appName` + "_"
// while they are more than `maxFiles`, take more than `maxSize` bytes together, or the file system
// keeps less than `minFreeSpace` bytes free. A file that a process still writes (one that holds its
// writer's lock) counts toward the limits but is never deleted: the next older file goes instead,
// if any. Processes may collect the directory at the same time: a file that another deletes
// meanwhile is simply gone. Raises boost::filesystem::filesystem_error only when the directory
// cannot be read.
void collectLogFiles(const boost::filesystem::path& directory, const std::string& appName,
                     std::uint64_t maxFiles, std::uint64_t maxSize, std::uint64_t minFreeSpace);

}  // namespace vornak::logging::detail
