/*
 * Checks how the log, the operating system and the cache each treat a thread's name. Names are set
 * on short-lived threads, so the test runner's own thread keeps its name, and results are compared
 * after `join`, when the thread has finished writing them.
 */
#include "logging/src/thread_name.h"

#include "logging/src/test_capture_sink.h"

#include <gtest/gtest.h>
#include <boost/log/attributes/value_extraction.hpp>

#include <pthread.h>

#include <thread>

namespace vornak {
namespace {

// Asks the system directly, bypassing the cache that `currentThreadName` prefers.
std::string systemThreadName() {
  char buffer[16] = {};
  pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
  return buffer;
}

TEST(ThreadName, TheSystemGetsFifteenBytesWhileTheCacheKeepsTheWholeName) {
  std::string system;
  std::string cached;
  std::thread([&system, &cached] {
    // Twenty letters: the system's copy ends at "o", the fifteenth.
    setThreadName("abcdefghijklmnopqrst");
    system = systemThreadName();
    cached = currentThreadName();
  }).join();
  EXPECT_EQ(system, "abcdefghijklmno");
  EXPECT_EQ(cached, "abcdefghijklmnopqrst");
}

TEST(ThreadName, AnUnnamedThreadReportsTheSystemName) {
  std::string before;
  std::string after;
  std::thread([&before, &after] {
    before = currentThreadName();
    // Bypasses `setThreadName`, so the cache stays empty and the next read must ask the system.
    pthread_setname_np(pthread_self(), "set-elsewhere");
    after = currentThreadName();
  }).join();
  EXPECT_EQ(before, systemThreadName());  // inherited from the creating thread
  EXPECT_EQ(after, "set-elsewhere");
}

TEST(ThreadName, TheLogKeepsTheFirstNameWhileTheCacheFollowsTheLatest) {
  logging::testing::CaptureSink capture(
      [](const boost::log::record_view& record, boost::log::formatting_ostream& out) {
        out << *boost::log::extract<std::string>("tname", record);
      });
  std::string cached;
  std::thread([&cached] {
    setThreadName("first");
    setThreadName("second");
    cached = currentThreadName();
    logging::detail::LogRecord(logging::Severity::info) << "x";
  }).join();
  EXPECT_EQ(cached, "second");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"first"});
}

}  // namespace
}  // namespace vornak
