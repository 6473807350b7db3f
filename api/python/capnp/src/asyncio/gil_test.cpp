#include "api/python/capnp/src/asyncio/gil.h"

#include "api/python/capnp/src/asyncio/test_python.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vornak::python {
namespace {

using GilTest = testing::PythonTest;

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
