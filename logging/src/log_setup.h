#pragma once
// Turning logging on and off for the process: the statistics, console, syslog and rotating file
// sinks, the log directory, and closing everything at exit.
//
// These functions change process-wide state without a lock of their own: call them from one thread
// at a time (in this system, the thread that runs `init_logs`). Records may be made meanwhile.

#include "logging/src/log_config.h"

#include <string>

namespace vornak::logging {

// Installs logging as `config` says and enables it. A repeated call replaces the statistics, console
// and file sinks that the previous call installed (and the syslog sink when syslog settings are
// given), so every record is written once per sink. Returns false only when the console sink could
// not be installed (including a configuration without console settings); syslog and file failures
// are reported on std::cerr and logging goes on without them. Registers `closeLogs` to run at exit.
bool initLogs(const LogConfig& config);
// Console and file sinks with default formats and limits, the file sink in the current log directory
// (the default one at first), and the syslog sink last given to `setSyslogServer`, if any.
bool initLogs(const std::string& appName);
// `initLogs("qnServer")`.
bool initLogs();
// A console sink with `format`, a file sink in `path` with `format` only when `withFile`, no syslog.
bool initLogs(const std::string& appName, const std::string& path, bool withFile,
              const LogFormatConfig& format);

// Flushes and removes every sink and disables logging; records made afterwards are dropped until the
// next `initLogs`. Levels, the application name, the log directory and the syslog settings remain.
// Safe to call more than once.
void closeLogs();

bool isLoggingEnabled();

// Stores the log directory; while logging is enabled, restarts it (`closeLogs`, then the short
// `initLogs` with the last application name) so the directory applies at once.
void setLogPathApplication(const std::string& path);
std::string getLogPathApplication();

}  // namespace vornak::logging
