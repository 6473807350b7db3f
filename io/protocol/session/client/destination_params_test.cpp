/*
 * Checks that a destination reports the API level it was built with, whether it holds a connection
 * or a device.
 */
#include "io/protocol/session/client/destination_params.h"

#include <gtest/gtest.h>

namespace vornak {
namespace {

TEST(DestinationParamsTest, ApiLevelComesFromEitherAlternative) {
  const auto tree = DestinationParams::qnConnection(QN_API_LEVEL_6);
  const auto device = DestinationParams::deviceConnection(
      DeviceSerial(8123), {"", orchestrator::AutoLaunch(true), QN_API_LEVEL_6});
  const auto otherLevel = DestinationParams::qnConnection(static_cast<QNAPIVersion_enum>(4));

  EXPECT_EQ(tree.apiLevel(), QN_API_LEVEL_6);
  EXPECT_EQ(device.apiLevel(), QN_API_LEVEL_6);
  EXPECT_EQ(otherLevel.apiLevel(), 4);
  // Fatal on purpose: with another alternative held, the `std::get` below would throw instead of
  // reporting.
  ASSERT_EQ(device.destination().index(), 0u);
  EXPECT_EQ(std::get<DeviceConnectionParams>(device.destination()).serial.number(), 8123u);
}

}  // namespace
}  // namespace vornak
