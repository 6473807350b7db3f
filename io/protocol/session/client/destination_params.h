#pragma once

// Where on the data server a session is to go: one device, named by its serial, or the server's own
// node tree. The protocol-upgrade request turns a destination into its URL path and query.

#include "core/typed_value.h"
#include "device/types/device_serial.h"

#include <cstdint>
#include <string>
#include <variant>

// Server API levels. The level travels as its number; this system only ever asks for level 6.
enum QNAPIVersion_enum : std::int32_t {
  QN_API_LEVEL_6 = 6,
};

namespace vornak {

namespace orchestrator {

struct AutoLaunchTag {};
using AutoLaunch = TypedValue<bool, AutoLaunchTag>;

// How the data server is to reach a device. Sent as the query keys "interface", "autolaunch" and
// "api" of the upgrade request.
struct DeviceConnectionSettings {
  // The interface the server uses to connect the device; empty means the server's default.
  std::string interface;
  // Passed on to the server unchanged.
  AutoLaunch autolaunch;
  QNAPIVersion_enum api;
};

}  // namespace orchestrator

struct DeviceConnectionParams {
  DeviceSerial serial;
  orchestrator::DeviceConnectionSettings settings;
};

// A session on the data server's own node tree.
struct QnPathConnectionParams {
  QNAPIVersion_enum apiLevel;
};

// A plain value: copy or move it freely; no lock, any thread.
class DestinationParams {
 public:
  // Alternative 0: a device; alternative 1: the server's own node tree.
  using Destination = std::variant<DeviceConnectionParams, QnPathConnectionParams>;

  explicit DestinationParams(Destination destination) : destination_(std::move(destination)) {}

  static DestinationParams qnConnection(QNAPIVersion_enum apiLevel);
  static DestinationParams deviceConnection(DeviceSerial serial,
                                            orchestrator::DeviceConnectionSettings settings);

  // The device settings' `api`, or the node tree's `apiLevel`. A variant left without a value
  // (only after a throwing assignment) throws `std::bad_variant_access`.
  QNAPIVersion_enum apiLevel() const;

  // For visiting: the upgrade request builds its URL from it.
  const Destination& destination() const noexcept { return destination_; }

 private:
  Destination destination_;
};

}  // namespace vornak
