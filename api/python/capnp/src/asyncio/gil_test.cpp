#include "api/python/capnp/src/asyncio/gil.h"

#include "api/python/capnp/src/asyncio/test_python.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vornak::python
