/*
 * Wraps either a device or the server's own node tree in a `DestinationParams`, and reads the API
 * level back from whichever of the two is held.
 */
#include "io/protocol/session/client/destination_params.h"

#include "core/exception_or.h"

namespace vornak {

DestinationParams DestinationParams::qnConnection(QNAPIVersion_enum apiLevel) {
  return DestinationParams(QnPathConnectionParams{apiLevel});
}

DestinationParams DestinationParams::deviceConnection(DeviceSerial serial,
                                                      orchestrator::DeviceConnectionSettings settings) {
  return DestinationParams(DeviceConnectionParams{std::move(serial), std::move(settings)});
}

QNAPIVersion_enum DestinationParams::apiLevel() const {
  // There is no catch-all handler, so a new alternative in `Destination` won't compile until it is
  // handled here.
  return std::visit(utils::ts::overloaded{
                        [](const DeviceConnectionParams& device) { return device.settings.api; },
                        [](const QnPathConnectionParams& tree) { return tree.apiLevel; },
                    },
                    destination_);
}

}  // namespace vornak
