/*
 * Sends log records to a syslog server over UDP and derives a default server from the machine's
 * DNS search domains. Installation has one path: `setSyslogServer` stores its settings in the
 * shared installation state and hands them to `initSyslogLogging`, which swaps the sink. That
 * state also holds the application name and a handle to the current sink, so a later call can find
 * and remove what an earlier one installed.
 */
#include "logging/src/syslog_sink.h"

#include "logging/src/log_state.h"
#include "logging/src/logger.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/syslog_backend.hpp>
#include <boost/make_shared.hpp>

#include <netinet/in.h>
#include <resolv.h>

#include <iostream>

namespace vornak::logging {

namespace detail {

void initSyslogLogging(const std::string& appName, const LogConfig::SyslogSink& settings) {
  namespace sinks = boost::log::sinks;
  auto& state = installationState();
  // Removal comes before the early returns, so disabled settings, an empty host or a failed lookup
  // all leave the old sink gone.
  removeInstalledSink(state.syslogSink);
  if (settings.disabled || settings.host.empty()) {
    return;
  }
  const std::string portText = std::to_string(settings.port);

  boost::system::error_code error;
  auto address = boost::asio::ip::make_address(settings.host, error);
  if (error) {
    boost::asio::io_context context;
    boost::asio::ip::udp::resolver resolver(context);
    const auto results = resolver.resolve(settings.host, portText, error);
    if (error || results.empty()) {
      std::cout << "Syslog server '" + settings.host + ":" + portText + "' is not available." +
                       " Error reason is '" + error.message() + "'."
                << std::endl;
      return;
    }
    // Only the first resolved address is used; later results are not tried.
    address = results.begin()->endpoint().address();
  }

  // The socket's family must match the target's, or every datagram to an IPv6 server is lost.
  auto backend = boost::make_shared<sinks::syslog_backend>(
      boost::log::keywords::facility = sinks::syslog::user,
      boost::log::keywords::use_impl = sinks::syslog::udp_socket_based,
      boost::log::keywords::ip_version = address.is_v6() ? sinks::v6 : sinks::v4,
      boost::log::keywords::ident = appName);
  backend->set_target_address(address, settings.port);
  sinks::syslog::custom_severity_mapping<Severity> mapping(log_keywords::tag::severity::get_name());
  mapping[Severity::debug] = sinks::syslog::debug;
  mapping[Severity::info] = sinks::syslog::info;
  mapping[Severity::status] = sinks::syslog::notice;
  mapping[Severity::warning] = sinks::syslog::warning;
  mapping[Severity::error] = sinks::syslog::error;
  backend->set_severity_mapper(mapping);

  auto sink = boost::make_shared<sinks::synchronous_sink<sinks::syslog_backend>>(backend);
  setLogLevel(settings.level, LogSink::syslog);
  // The lambda reads the level when it is called instead of capturing a value.
  configureSink(*sink, [] { return getLogLevel(LogSink::syslog); }, LogFormatConfig{});
  getLogger()->add_sink(sink);
  std::cout << "Will log to Syslog server '" + settings.host + ":" + portText + "'." << std::endl;
  state.syslogSink = sink;
}

}  // namespace detail

void setSyslogServer(const std::string& host, unsigned short port) {
  const detail::ForkFence fence;
  auto& state = detail::installationState();
  // Stored before the installation, so a host that fails to resolve is still remembered. The level
  // is read here because installing writes `settings.level` back as the syslog level, which thus
  // stays as it was.
  state.lastSyslogSink = LogConfig::SyslogSink{false, host, port, getLogLevel(LogSink::syslog)};
  detail::initSyslogLogging(state.lastAppName, *state.lastSyslogSink);
}

LogConfig::SyslogSink getDefaultSyslogSink() {
  LogConfig::SyslogSink settings;
  const std::string ownDomain = VORNAK_SYSLOG_DOMAIN;
  for (const auto& domain : getDnsSearchDomains()) {
    if (!ownDomain.empty() && domain == ownDomain) {
      settings.host = VORNAK_SYSLOG_HOST;
      settings.port = 2514;
      break;
    }
  }
  return settings;
}

}  // namespace vornak::logging

namespace vornak {

std::vector<std::string> getDnsSearchDomains() {
  // A private resolver state leaves the process-wide one untouched.
  struct __res_state resolver{};
  if (res_ninit(&resolver) != 0) {
    logging::detail::LogRecord(logging::Severity::error) << "Failed to initialize the DNS resolver.";
    return {};
  }
  std::vector<std::string> domains;
  for (int i = 0; i < MAXDNSRCH && resolver.dnsrch[i] != nullptr && resolver.dnsrch[i][0] != '\0'; ++i) {
    // Copied into strings because the pointers belong to the resolver state that is closed below.
    domains.emplace_back(resolver.dnsrch[i]);
  }
  res_nclose(&resolver);
  return domains;
}

}  // namespace vornak
