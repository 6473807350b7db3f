#pragma once
// The complete logging configuration handed to `initLogs`.

#include "logging/src/log_format.h"
#include "logging/src/severity.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vornak::logging {

struct LogConfig {
  // A rotating file sink; the member defaults are those of the short `initLogs` forms.
  struct FileSink {
    std::string path;  // the log directory; empty for the default one
    LogFormatConfig format;
    std::uint64_t rotationSize = 4 * 1024 * 1024;    // bytes per file before the next one starts
    std::uint64_t maxFiles = 512;                    // files kept
    std::uint64_t maxSize = 16 * 1024 * 1024;        // bytes kept in all files together
    std::uint64_t minFreeSpace = 100 * 1024 * 1024;  // free disk space to keep
  };
  struct ConsoleSink {
    LogFormatConfig format;
  };
  // UDP datagrams to a syslog server; no sink when `disabled` or when `host` is empty.
  struct SyslogSink {
    bool disabled = false;
    std::string host;  // host name, or IPv4 or IPv6 literal
    std::uint16_t port = 514;
    Severity level = Severity::warning;  // the syslog level set when the sink is installed
  };

  std::string appName;  // prefix of log file names and of the default directory's name
  std::optional<FileSink> file;
  std::optional<ConsoleSink> console;  // required
  std::optional<SyslogSink> syslog;
};

}  // namespace vornak::logging
