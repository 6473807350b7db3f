#pragma once
// Sending records as UDP syslog datagrams. At most one syslog sink exists at a time; installing
// one removes the previous one first.

#include "logging/src/log_config.h"

#include <string>
#include <vector>

namespace vornak::logging {

namespace detail {

// Replaces the syslog sink: removes the current one, then (unless `settings` are disabled or name no
// host) resolves the host, installs a sink sending to it with the datagram's socket family taken from
// the address, and sets the syslog level to `settings.level`. A host that cannot be resolved is
// reported on std::cout and leaves no sink; other errors propagate. Called from one thread at a time.
void initSyslogLogging(const std::string& appName, const LogConfig::SyslogSink& settings);

}  // namespace detail

// Installs a syslog sink for `host`:`port` at the current syslog level and remembers the settings
// for later `initLogs` calls; an empty host removes the sink and installs none. Errors propagate.
void setSyslogServer(const std::string& host, unsigned short port);

// Port 514 and no host (so no sink), level warning; within the network whose search domain is the
// build's own domain, the build's central syslog host on port 2514.
LogConfig::SyslogSink getDefaultSyslogSink();

}  // namespace vornak::logging

namespace vornak {

// The resolver's search domains in its order, at most six; empty (after logging an error) when the
// resolver cannot be initialised.
std::vector<std::string> getDnsSearchDomains();

}  // namespace vornak
