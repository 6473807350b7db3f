#pragma once
// Internal: what the latest `initLogs` installed, shared by the set-up, syslog and statistics code.

#include "logging/src/log_config.h"
#include "logging/src/log_statistics.h"

#include <boost/filesystem/path.hpp>
#include <boost/log/sinks/sink.hpp>
#include <boost/weak_ptr.hpp>

#include <optional>
#include <string>

namespace vornak::logging::detail {

// Written only by the thread that sets logging up (see log_setup.h); read by the statistics and
// history functions. The sinks themselves are owned by the logging core; these are weak references.
struct InstallationState {
  std::string lastAppName;
  boost::filesystem::path logPathApplication;
  std::optional<LogConfig::SyslogSink> lastSyslogSink;
  boost::weak_ptr<StatisticsSink> statisticsSink;
  boost::weak_ptr<boost::log::sinks::sink> consoleSink;
  boost::weak_ptr<boost::log::sinks::sink> fileSink;
  boost::weak_ptr<boost::log::sinks::sink> syslogSink;
};

// Created on first use and never destroyed, so `closeLogs` may run from `atexit` in any order with
// other static destructors.
InstallationState& installationState();

// Removes the sink that `installed` refers to from the core, if it still exists.
void removeInstalledSink(const boost::weak_ptr<boost::log::sinks::sink>& installed);

}  // namespace vornak::logging::detail
