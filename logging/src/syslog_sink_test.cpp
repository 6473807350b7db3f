/*
 * Exercises the syslog sink end to end: a receiver on the loopback interface stands in for the
 * server, and the tests look at the datagrams that reach it. The sink tests share the process-wide
 * logging core and installation state, so their fixture prepares logging before each test and
 * removes the sinks after it. Installing prints to std::cout, which the tests capture beforehand.
 * The search-domain tests need no socket and steer the resolver through an environment variable.
 */
#include "logging/src/syslog_sink.h"

#include "core/test_stream_capture.h"
#include "logging/src/log_state.h"
#include "logging/src/logger.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

namespace vornak::logging {
namespace {

using vornak::testing::StreamCapture;

// A UDP socket on a loopback address and a free port that receives the sink's datagrams.
class SyslogReceiver {
 public:
  // Binds to port 0, which lets the system choose, and then reads the chosen port back with
  // `getsockname`. The chained conditions stop at the first failure, so `bound()` is true only
  // when the socket exists, is bound and its port is known; tests check it before using `port()`.
  explicit SyslogReceiver(int family) : family_(family), socket_(::socket(family, SOCK_DGRAM, 0)) {
    // Large enough and suitably aligned for either address family.
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      length = sizeof(v6);
    } else {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(v4);
    }
    bound_ = socket_ >= 0 && ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
             ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                     : reinterpret_cast<sockaddr_in&>(address).sin_port);
    // Only so that a lost datagram fails the test instead of hanging it.
    timeval limit{10, 0};
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~SyslogReceiver() {
    if (socket_ >= 0) {
      ::close(socket_);
    }
  }
  bool bound() const { return bound_; }
  unsigned short port() const { return port_; }
  std::string host() const { return family_ == AF_INET6 ? "::1" : "127.0.0.1"; }
  // Takes one datagram per call and blocks until it arrives or the ten-second limit passes. A
  // failure becomes a marker text, so the caller's content checks fail and can print it.
  std::string receive() {
    char buffer[4096];
    const auto n = ::recv(socket_, buffer, sizeof(buffer), 0);
    return n < 0 ? std::string("<nothing received>") : std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int family_;
  int socket_;
  bool bound_ = false;
  unsigned short port_ = 0;
};


// The state's handle does not keep the sink alive, so it expires once the logger has let go of the
// sink.
bool syslogSinkInstalled() {
  return !detail::installationState().syslogSink.expired();
}

class SyslogSink : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::addLoggerAttributes();
    getLogger()->set_logging_enabled(true);
  }
  // Keeps a sink aimed at this test's closed receiver from taking the records of the next test.
  void TearDown() override { getLogger()->remove_all_sinks(); }
};

TEST_F(SyslogSink, MapsSeveritiesToSyslogLevelsOfTheUserFacility) {
  SyslogReceiver receiver(AF_INET);
  ASSERT_TRUE(receiver.bound());
  StreamCapture out(std::cout);
  // Level trace lets every severity through, so each record below yields a datagram to wait for.
  detail::initSyslogLogging("SyslogTest", {false, receiver.host(), receiver.port(), Severity::trace});
  EXPECT_EQ(out.text(), "Will log to Syslog server '127.0.0.1:" + std::to_string(receiver.port()) + "'.\n");
  // A syslog priority is facility times 8 plus level, and the user facility is 1. Error is level
  // 3, so 1 * 8 + 3 gives 11; debug is level 7 and gives 15. Trace and fatal have no entry in the
  // sink's mapping and are expected at info, level 6, which gives 14.
  const std::pair<Severity, std::string> cases[] = {
      {Severity::trace, "<14>"},  {Severity::debug, "<15>"},   {Severity::info, "<14>"},
      {Severity::status, "<13>"}, {Severity::warning, "<12>"}, {Severity::error, "<11>"},
      {Severity::fatal, "<14>"},
  };
  // Sending and receiving alternate, so each datagram belongs to the severity being checked.
  for (const auto& [severity, priority] : cases) {
    detail::LogRecord(severity) << "message at " << toString(severity);
    const std::string datagram = receiver.receive();
    // `rfind` with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(datagram.rfind(priority, 0), 0U) << datagram;
    EXPECT_NE(datagram.find("] [" + toString(severity) + "] message at " + toString(severity)),
              std::string::npos)
        << datagram;
  }
}

TEST_F(SyslogSink, AnIpv6TargetGetsItsDatagrams) {
  SyslogReceiver receiver(AF_INET6);
  // A machine without IPv6 loopback fails at the bind, which is no fault of the sink, so the test
  // is skipped there.
  if (!receiver.bound()) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  StreamCapture out(std::cout);
  detail::initSyslogLogging("SyslogTest", {false, receiver.host(), receiver.port(), Severity::warning});
  detail::LogRecord(Severity::error) << "over IPv6";
  const std::string datagram = receiver.receive();
  EXPECT_EQ(datagram.rfind("<11>", 0), 0U) << datagram;
  EXPECT_NE(datagram.find("over IPv6"), std::string::npos) << datagram;
}

TEST_F(SyslogSink, FiltersByTheSyslogLevelThatInstallingSets) {
  SyslogReceiver receiver(AF_INET);
  ASSERT_TRUE(receiver.bound());
  // Starts from a different level, so the expectation of error below can hold only if installing
  // changed it.
  setLogLevel(Severity::trace, LogSink::syslog);
  StreamCapture out(std::cout);
  // A name instead of a numeric address takes the path through the resolver.
  detail::initSyslogLogging("SyslogTest", {false, "localhost", receiver.port(), Severity::error});
  EXPECT_EQ(getLogLevel(LogSink::syslog), Severity::error);
  detail::LogRecord(Severity::warning) << "filtered";
  detail::LogRecord(Severity::error) << "passes";
  // The warning was logged first, so had it passed the filter, it would be the first datagram read
  // here.
  EXPECT_NE(receiver.receive().find("passes"), std::string::npos);
}

TEST_F(SyslogSink, SetSyslogServerUsesTheCurrentLevelAndAnEmptyHostRemovesTheSink) {
  SyslogReceiver receiver(AF_INET);
  ASSERT_TRUE(receiver.bound());
  setLogLevel(Severity::info, LogSink::syslog);
  {
    // This capture ends with its block, so the one below starts empty and sees only what the
    // second call prints.
    StreamCapture out(std::cout);
    setSyslogServer("127.0.0.1", receiver.port());
  }
  EXPECT_TRUE(syslogSinkInstalled());
  const auto& stored = detail::installationState().lastSyslogSink;
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->level, Severity::info);
  EXPECT_EQ(stored->port, receiver.port());

  StreamCapture out(std::cout);
  // An empty host returns before anything is printed, hence the empty output expected below.
  setSyslogServer("", 514);
  EXPECT_FALSE(syslogSinkInstalled());
  EXPECT_EQ(out.text(), "");
}

TEST_F(SyslogSink, AnUnresolvableHostIsReportedAndInstallsNothing) {
  StreamCapture out(std::cout);
  // An empty label fails in the resolver itself, before any query leaves the machine.
  detail::initSyslogLogging("SyslogTest", {false, "bad..host", 514, Severity::warning});
  EXPECT_FALSE(syslogSinkInstalled());
  const std::string prefix = "Syslog server 'bad..host:514' is not available. Error reason is '";
  EXPECT_EQ(out.text().rfind(prefix, 0), 0U) << out.text();
  // The reason text comes from the system, so only the fixed beginning and ending of the message
  // are compared.
  EXPECT_EQ(out.text().substr(out.text().size() - 3), "'.\n") << out.text();
}

TEST_F(SyslogSink, DisabledSettingsOnlyRemoveTheCurrentSink) {
  SyslogReceiver receiver(AF_INET);
  ASSERT_TRUE(receiver.bound());
  StreamCapture out(std::cout);
  detail::initSyslogLogging("SyslogTest", {false, "127.0.0.1", receiver.port(), Severity::warning});
  ASSERT_TRUE(syslogSinkInstalled());
  // Differs from the first call only in the `disabled` flag, so the flag alone must account for
  // the removal.
  detail::initSyslogLogging("SyslogTest", {true, "127.0.0.1", receiver.port(), Severity::warning});
  EXPECT_FALSE(syslogSinkInstalled());
}

// The C library reads LOCALDOMAIN once per process, so each test sets it once.
TEST(DefaultSyslogSink, OutsideTheOwnNetworkNamesNoHost) {
  // LOCALDOMAIN replaces the configured search list with its space-separated names, which makes
  // the result independent of the machine's own DNS setup.
  setenv("LOCALDOMAIN", "a.example b.example", 1);
  EXPECT_EQ(getDnsSearchDomains(), (std::vector<std::string>{"a.example", "b.example"}));
  const auto settings = getDefaultSyslogSink();
  EXPECT_FALSE(settings.disabled);
  EXPECT_EQ(settings.host, "");
  EXPECT_EQ(settings.port, 514);
  EXPECT_EQ(settings.level, Severity::warning);
}

TEST(DefaultSyslogSink, TheOwnSearchDomainSelectsTheCentralHost) {
  // The own domain comes second, which shows that the search goes past the first entry.
  setenv("LOCALDOMAIN", "a.example " VORNAK_SYSLOG_DOMAIN, 1);
  const auto settings = getDefaultSyslogSink();
  EXPECT_EQ(settings.host, VORNAK_SYSLOG_HOST);
  EXPECT_EQ(settings.port, 2514);
}

TEST(DnsSearchDomains, AtMostSixInResolverOrder) {
  // Seven names are given and `d7.example` must be dropped, as the resolver's list holds six.
  setenv("LOCALDOMAIN", "d1.example d2.example d3.example d4.example d5.example d6.example d7.example", 1);
  EXPECT_EQ(getDnsSearchDomains(), (std::vector<std::string>{"d1.example", "d2.example", "d3.example",
                                                             "d4.example", "d5.example", "d6.example"}));
}

}  // namespace
}  // namespace vornak::logging
