/*
 * Translates error codes both ways between the orchestrator's wire enum and the API's result enum.
 * One direction is an array lookup by numeric value, the other a switch over named results.
 * Neither can fail: a value without a counterpart gets a catch-all code, so a round trip may end
 * at a different code than it began with.
 */
#include "io/protocol/session/client/orchestrator_error.h"

#include <array>
#include <cstddef>

namespace vornak::orchestrator {

namespace {

// Indexed by the orchestrator's code. 3 and 11 both mean an invalid argument, so the way back is not
// this table read backwards.
constexpr std::array<QNResult_enum, 12> qnApiErrors = {
    QN_SUCCESS,
    QN_ERROR_GENERAL,
    QN_ERROR_DEVICE_NOT_FOUND,
    QN_ERROR_INVALID_ARGUMENT,
    QN_ERROR_DEVICE_NOT_VISIBLE,
    QN_ERROR_COMMAND,
    QN_ERROR_DEVICE_NEEDS_FW_UPGRADE,
    QN_ERROR_DEVICE_INTERFACE,
    QN_ERROR_DEVICE_DIFFERENT_INTERFACE,
    QN_ERROR_DEVICE_IN_USE,
    QN_ERROR_NOT_SUPPORTED,
    QN_ERROR_INVALID_ARGUMENT,
};

}  // namespace

QNResult_enum getQnApiError(ErrorCode code) noexcept {
  // A number the enum does not name can arrive here, so the bound is checked before the lookup: 9
  // gives QN_ERROR_DEVICE_IN_USE, 12 is past the last entry.
  const auto index = static_cast<std::size_t>(code);
  return index < qnApiErrors.size() ? qnApiErrors[index] : QN_ERROR_GENERAL;
}

ErrorCode getCapnpError(QNResult_enum code) noexcept {
  switch (code) {
    case QN_SUCCESS:
      return ErrorCode::SUCCESS;
    case QN_ERROR_GENERAL:
      return ErrorCode::GENERAL_ERROR;
    case QN_ERROR_DEVICE_NOT_FOUND:
      return ErrorCode::DEVICE_NOT_FOUND;
    case QN_ERROR_INVALID_ARGUMENT:
      return ErrorCode::INVALID_ARGUMENT;
    case QN_ERROR_DEVICE_NOT_VISIBLE:
      return ErrorCode::DEVICE_NOT_VISIBLE;
    case QN_ERROR_DEVICE_NEEDS_FW_UPGRADE:
      return ErrorCode::FIRMWARE_UPGRADE_NEEDED;
    case QN_ERROR_DEVICE_INTERFACE:
      return ErrorCode::INTERFACE_NOT_SUPPORTED;
    case QN_ERROR_DEVICE_DIFFERENT_INTERFACE:
      return ErrorCode::CONNECTED_OVER_OTHER_INTERFACE;
    case QN_ERROR_DEVICE_IN_USE:
      return ErrorCode::CONNECTED_TO_OTHER_SERVER;
    // QN_ERROR_COMMAND and QN_ERROR_NOT_SUPPORTED land here too, so orchestrator code 10 comes
    // back as COMMAND_FAILED.
    default:
      return ErrorCode::COMMAND_FAILED;
  }
}

}  // namespace vornak::orchestrator
