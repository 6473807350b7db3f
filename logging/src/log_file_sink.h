#pragma once
// The rotating log-file writer: "<app>_<YYYYMMDD>_<NNNNN>.log" files in one directory, each one
// created by the process that writes it (never a file that exists, a symbolic link included), with
// the stored files kept within count, size and free-space limits.

#include <boost/filesystem/path.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/shared_ptr.hpp>

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace vornak::logging::detail {

// Used inside a synchronous sink frontend, which serialises every call. Each record is written with
// one unbuffered write and ends with a line break (added when missing). A file is rotated when the
// next line would bring it to `rotationSize` bytes, and on destruction; rotated files go to a file
// collector on the same directory, which deletes the oldest ones when a limit is exceeded. Programs
// of one user share the directory: each file takes the next number that no file holds yet, so no
// process writes into another's file. A child forked after a file was opened closes its copy at its
// first record (leaving the file and its collection to the parent) and opens a file of its own.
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
  // Closes the open file and hands it to the collector; never throws.
  ~RotatingFileBackend();

  // Opens a file on the first record after construction or rotation. A file that cannot be created
  // for another reason than its name being taken raises boost::filesystem::filesystem_error.
  void consume(const boost::log::record_view& record, const std::string& line);
  // Nothing is buffered; present for the frontend's sake.
  void flush() {}

  // Registers the directory's existing log files with the collector and continues the counter after
  // the highest one found. Returns the number of files found. Files that other programs make later
  // are neither counted nor deleted by this collector.
  std::uintmax_t scanForFiles();

  // The file being written; empty while none is open.
  const boost::filesystem::path& currentFileName() const { return currentFile_; }

 private:
  void openNextFile();
  void rotate();

  Settings settings_;
  boost::shared_ptr<boost::log::sinks::file::collector> collector_;
  boost::filesystem::path currentFile_;
  int descriptor_ = -1;
  pid_t owner_ = 0;  // the process that opened descriptor_
  std::uint64_t written_ = 0;
  unsigned int counter_ = 0;
};

// Deletes every regular file of `directory` whose name begins with `appName` + "_" beyond the
// `maxFiles` most recently written ones. File-system errors propagate.
void enforceMaxLogFilesLimit(const boost::filesystem::path& directory, const std::string& appName,
                             std::uint64_t maxFiles);

}  // namespace vornak::logging::detail
