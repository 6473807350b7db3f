#include "api/python/capnp/src/asyncio/gil.h"

#include "api/python/capnp/src/asyncio/test_python.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace vornak::python {
namespace {

using GilTest = testing::PythonTest;

TEST_F(GilTest, HoldsGilAnswersForTheCallingThreadAlsoOnceASubInterpreterExists) {
  EXPECT_TRUE(holdsGil());
  onOtherThread([] { EXPECT_FALSE(holdsGil()); });

  // Once a sub-interpreter exists, `PyGILState_Check` says "held" on a thread that does not hold
  // the GIL; a guard that then released it would abort the process. A sub-interpreter is for good,
  // so this part runs in a child process, which reports on stderr.
  const auto report = [] {
    makeSubInterpreter();
    std::string text = holdsGil() ? "main thread holds;" : "main thread does not hold;";
    onOtherThread([&text] {
      text += PyGILState_Check() == 1 ? " check says held;" : " check says not held;";
      text += holdsGil() ? " other thread holds;" : " other thread does not hold;";
      { const GilScopedReleaseIfHeld release; }
      text += " nothing released;";
    });
    ::write(2, text.data(), text.size());
    std::_Exit(0);
  };
  EXPECT_EXIT(report(), ::testing::ExitedWithCode(0),
              ::testing::HasSubstr(
                  "main thread holds; check says held; other thread does not hold; nothing released;"));
}

TEST_F(GilTest, ReleaseIfHeldLetsGoOfAHeldGilAndTakesItBack) {
  ASSERT_EQ(PyGILState_Check(), 1);
  {
    GilScopedReleaseIfHeld release;
    EXPECT_EQ(PyGILState_Check(), 0);
  }
  EXPECT_EQ(PyGILState_Check(), 1);
  EXPECT_FALSE(isFinalizing());
}

TEST_F(GilTest, ReleaseIfHeldDoesNothingOnAThreadWithoutTheGil) {
  onOtherThread([] {
    {
      GilScopedReleaseIfHeld release;
      EXPECT_EQ(PyGILState_Check(), 0);
    }
    EXPECT_EQ(PyGILState_Check(), 0);
  });
}

TEST_F(GilTest, AYieldHandsTheGilToAThreadWaitingForItAndTakesItBack) {
  ASSERT_EQ(PyGILState_Check(), 1);
  yieldGilToWaitingThreads();  // nobody waits: nothing happens
  EXPECT_EQ(PyGILState_Check(), 1);

  std::atomic<bool> ran = false;
  std::thread waiting([&ran] {
    const GilScopedAcquire gil;
    ran = true;
  });
  // This thread runs no Python code, so without the yield Python would never hand the GIL over.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ran && std::chrono::steady_clock::now() < deadline) {
    yieldGilToWaitingThreads();
    EXPECT_EQ(PyGILState_Check(), 1);
  }
  EXPECT_TRUE(ran);
  {
    const GilScopedReleaseIfHeld release;
    waiting.join();
  }
}

TEST_F(GilTest, OnceTheExitShutsTheGilOnlyTheExitingThreadTakesItAndOthersStopWhereTheyWouldTakeItBack) {
  // The exit is for good, so this runs in a child process, which reports on stderr.
  const auto report = [] {
    std::atomic<bool> released = false;
    std::atomic<bool> shut = false;
    std::atomic<bool> tookItBack = false;
    // Holds the GIL as a Python thread does, then waits without it while the exit comes.
    std::thread waiting([&released, &shut, &tookItBack] {
      const pybind11::gil_scoped_acquire gil;
      {
        const GilScopedReleaseIfHeld release;
        released = true;
        while (!shut) {
          std::this_thread::yield();
        }
      }
      tookItBack = true;
    });
    waiting.detach();
    {
      const GilScopedReleaseIfHeld release;
      while (!released) {
        std::this_thread::yield();
      }
    }
    shutGilToOtherThreads(std::chrono::seconds(30));
    shut = true;
    std::string text = isFinalizing() ? "exiting thread leaves Python;" : "exiting thread uses Python;";
    onOtherThread([&text] {
      text += isFinalizing() ? " other leaves Python;" : " other uses Python;";
      try {
        const GilScopedAcquire gil;
        text += " other took the GIL;";
      } catch (const std::runtime_error&) {
        text += " other refused;";
      }
    });
    {
      const GilScopedReleaseIfHeld release;  // the exiting thread still takes it back
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    text += tookItBack ? " waiting one took it back;" : " waiting one stopped;";
    ::write(2, text.data(), text.size());
    std::_Exit(0);
  };
  EXPECT_EXIT(report(), ::testing::ExitedWithCode(0),
              ::testing::HasSubstr("exiting thread uses Python; other leaves Python; other refused; waiting one "
                                   "stopped;"));
}

TEST_F(GilTest, KeptThreadStateServesEveryAcquisitionOfItsThreadAndGoesWithIt) {
  const auto stateOfOneAcquisition = [] {
    pybind11::gil_scoped_acquire gil;
    return PyThreadState_Get();
  };
  onOtherThread([&stateOfOneAcquisition] {
    {
      const KeptThreadState kept;
      const PyThreadState* first = stateOfOneAcquisition();
      EXPECT_EQ(stateOfOneAcquisition(), first);
      EXPECT_EQ(PyGILState_GetThisThreadState(), first);
      EXPECT_EQ(PyGILState_Check(), 0);
    }
    EXPECT_EQ(PyGILState_GetThisThreadState(), nullptr);
  });
}

TEST_F(GilTest, KeptThreadStateLeavesAPythonThreadItsOwnState) {
  PyThreadState* own = PyThreadState_Get();
  {
    GilScopedReleaseIfHeld release;
    const KeptThreadState kept;
  }
  EXPECT_EQ(PyThreadState_Get(), own);
  EXPECT_EQ(PyGILState_GetThisThreadState(), own);
}

}  // namespace
}  // namespace vornak::python
