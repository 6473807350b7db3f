#include "api/python/capnp/src/asyncio/spin_window.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

namespace vornak::python {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

TEST(SpinWindowTest, OneCpuWaitsWithoutSpinningHoweverQuickTheAnswers) {
  SpinWindow spin(1);
  for (int i = 0; i < 64; ++i) {
    spin.record(microseconds(5));
  }
  EXPECT_GT(spin.window(), nanoseconds(0));
  EXPECT_FALSE(spin.spins());
  EXPECT_TRUE(SpinWindow(2).spins());
}

TEST(SpinWindowTest, QuickAnswersGetAWindowOfTwiceTheirTimeCappedAtTheLongest) {
  SpinWindow spin(2);
  for (int i = 0; i < 64; ++i) {
    spin.record(microseconds(20));
  }
  EXPECT_GE(spin.window(), microseconds(40));
  EXPECT_LE(spin.window(), microseconds(60));

  SpinWindow slower(4);
  for (int i = 0; i < 64; ++i) {
    slower.record(microseconds(150));
  }
  EXPECT_EQ(slower.window(), nanoseconds(SpinWindow::longest));
}

TEST(SpinWindowTest, WaitingStopsWhileAnswersComeLateAndResumesOnceTheyAreQuickAgain) {
  SpinWindow spin(2);
  for (int i = 0; i < 16; ++i) {
    spin.record(microseconds(20));
  }
  ASSERT_GT(spin.window(), nanoseconds(0));
  // Answers that took longer than any window: a paced caller, or an answer slept for.
  int late = 0;
  while (spin.window() > nanoseconds(0)) {
    spin.record(std::chrono::milliseconds(2));
    ASSERT_LT(++late, 8) << "a few misses are enough to stop waiting";
  }
  // A few quick answers among late ones do not bring it back.
  for (int i = 0; i < 3; ++i) {
    spin.record(microseconds(20));
    spin.record(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(spin.window(), nanoseconds(0));
  // A run of quick ones does.
  int quick = 0;
  while (spin.window() == nanoseconds(0)) {
    spin.record(microseconds(20));
    ASSERT_LT(++quick, 64);
  }
  EXPECT_LE(spin.window(), nanoseconds(SpinWindow::longest));
}

TEST(SpinWindowTest, UsableCpusFollowTheAffinityMask) {
  // In a child, which reads them once confined to the one CPU it runs on (before this process has
  // read and kept them).
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    _exit(sched_setaffinity(0, sizeof(one), &one) == 0 && usableCpus() == 1 && !SpinWindow().spins() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GE(usableCpus(), 1U);
}

TEST(SpinWindowTest, CgroupQuotasGiveTheirCpusRoundedUp) {
  struct Case {
    const char* text;
    std::optional<const char*> period;
    std::optional<unsigned> cpus;
  };
  const Case cases[] = {
      {"max 100000\n", std::nullopt, std::nullopt},  // no limit
      {"100000 100000\n", std::nullopt, 1},
      {"50000 100000\n", std::nullopt, 1},  // half a CPU: still one thread at a time
      {"150000 100000\n", std::nullopt, 2},
      {"400000 100000", std::nullopt, 4},
      {"-1\n", "100000\n", std::nullopt},  // the first version's "no limit"
      {"200000\n", "100000\n", 2},
      {"garbage", std::nullopt, std::nullopt},
      {"100000 0", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto cpus = c.period ? detail::quotaCpus(c.text, std::string_view(*c.period)) : detail::quotaCpus(c.text);
    EXPECT_EQ(cpus, c.cpus) << c.text;
  }
}

}  // namespace
}  // namespace vornak::python
