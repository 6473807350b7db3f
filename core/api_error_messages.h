#pragma once

// API result codes, the codes that the data server and its devices report, and their one
// Boost.System category "qn:api". Everything here is immutable after first use and may be called
// from any thread, also while the process exits.

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>

// A plain 32-bit enumeration so that peers' raw numbers convert without loss; values outside the
// enumerators (0x8021, say) are valid codes and fall back to "Unknown error code".
enum QNResult_enum : std::uint32_t {
  QN_SUCCESS = 0x0000,

  QN_WARNING_GENERAL = 0x4000,
  QN_WARNING_UNDERRUN = 0x4001,
  QN_WARNING_OVERFLOW = 0x4002,
  QN_WARNING_NOTFOUND = 0x4003,
  QN_WARNING_INVALID_KEYWORD = 0x4005,

  QN_ERROR_GENERAL = 0x8000,
  QN_ERROR_USB = 0x8001,
  QN_ERROR_MALLOC = 0x8002,
  QN_ERROR_MUTEX_INIT = 0x8003,
  QN_ERROR_MUTEX_DESTROY = 0x8004,
  QN_ERROR_MUTEX_LOCK = 0x8005,
  QN_ERROR_MUTEX_UNLOCK = 0x8006,
  QN_ERROR_THREAD_START = 0x8007,
  QN_ERROR_THREAD_JOIN = 0x8008,
  QN_ERROR_SOCKET_INIT = 0x8009,
  QN_ERROR_SOCKET_CONNECT = 0x800A,
  QN_ERROR_HOSTNAME = 0x800B,
  QN_ERROR_CONNECTION = 0x800C,
  QN_ERROR_TIMEOUT = 0x800D,
  QN_ERROR_COMMAND = 0x800E,
  QN_ERROR_SERVER_INTERNAL = 0x800F,
  QN_ERROR_LENGTH = 0x8010,
  QN_ERROR_FILE = 0x8011,
  QN_ERROR_DUPLICATE = 0x8012,
  QN_ERROR_READONLY = 0x8013,
  QN_ERROR_DEVICE_NOT_VISIBLE = 0x8014,
  QN_ERROR_DEVICE_IN_USE = 0x8015,
  QN_ERROR_DEVICE_INTERFACE = 0x8016,
  QN_ERROR_DEVICE_CONNECTION_TIMEOUT = 0x8017,
  QN_ERROR_DEVICE_DIFFERENT_INTERFACE = 0x8018,
  QN_ERROR_DEVICE_NEEDS_FW_UPGRADE = 0x8019,
  QN_ERROR_POLL_TYPE_MISMATCH = 0x801A,
  QN_ERROR_DEVICE_NOT_FOUND = 0x801B,
  QN_ERROR_NOT_SUPPORTED = 0x801C,
  QN_ERROR_TOO_MANY_SESSIONS = 0x801D,
  QN_ERROR_NOT_SUPPORTED_ON_TQ4 = 0x801E,
  QN_ERROR_INVALID_ARGUMENT = 0x801F,
  QN_ERROR_WRITEONLY = 0x8020,
  // Raised by the sample-loss client exception; it has no text of its own.
  QN_ERROR_SAMPLE_LOSS = 0x8021,

  QN_ERROR_DEVICE_NO_CODE = 0x9000,
  QN_ERROR_DEVICE_INVALID_ADDRESS = 0x9001,
  QN_ERROR_DEVICE_INVALID_OFFSET = 0x9002,
  QN_ERROR_DEVICE_INVALID_LENGTH = 0x9003,
  QN_ERROR_DEVICE_READONLY_ACCESS = 0x9004,
  QN_ERROR_DEVICE_FW_CONFIGURATION = 0x9005,
  QN_ERROR_DEVICE_INDICES_ON_NON_INDEXED = 0x9006,
  QN_ERROR_DEVICE_VECTOR_HEADER_SIZE = 0x9007,
  QN_ERROR_DEVICE_VECTOR_FRAME_INDEX = 0x9008,
  QN_ERROR_DEVICE_VECTOR_PAYLOAD_LENGTH = 0x9009,
  QN_ERROR_DEVICE_VECTOR_EXTRA_WORDS = 0x900A,
  QN_ERROR_DEVICE_OUT_OF_SEQUENCE = 0x900B,
  QN_ERROR_DEVICE_VECTOR_INDEX_RANGE = 0x900C,
  QN_ERROR_DEVICE_VECTOR_DATA_TYPE = 0x900D,
  QN_ERROR_DEVICE_VECTOR_DATA_LENGTH = 0x900E,
  QN_ERROR_DEVICE_VECTOR_EXTRA_LENGTH = 0x900F,
  QN_ERROR_DEVICE_NACK_TIMEOUT = 0x9010,
  QN_ERROR_DEVICE_RESOURCE_INACTIVE = 0x9011,
  QN_ERROR_DEVICE_RESOURCE_BUSY = 0x9012,
  QN_ERROR_DEVICE_ACTION_FAILED = 0x9013,
  QN_ERROR_DEVICE_VECTOR_QUEUE_FULL = 0x9014,
  QN_ERROR_DEVICE_BUSY = 0x9015,
  QN_ERROR_DEVICE_VALUE_ADJUSTED = 0x9016,
  QN_ERROR_DEVICE_UPLOAD_CANCELED = 0x9017,
  QN_ERROR_FIRMWARE_NO_CODE = 0x9101,
  QN_ERROR_FIRMWARE_TOO_MANY_BLOCKS = 0x9102,
  QN_ERROR_FIRMWARE_UNKNOWN = 0x9103,
};

template <>
struct boost::system::is_error_code_enum<QNResult_enum> : std::true_type {};

// The code in the "qn:api" category. Every non-zero code, warnings included, counts as failed.
// Declared beside the enumeration so that argument-dependent lookup finds it. Never fails.
boost::system::error_code make_error_code(QNResult_enum code) noexcept;

namespace vornak {

// An error code received from a peer; only the category name is looked at here.
struct RemoteErrorCode {
  std::string category;
};

// The table text of `code`, or "Unknown error code" for a code the table does not hold. The
// reference stays valid until the process ends (the table is never destroyed, so worker threads
// that still report errors during exit read valid text). Never fails.
const std::string& getApiErrorMessage(QNResult_enum code) noexcept;

// The class of `code`: 0 for success, 0x4000 for the warnings 0x4000 to 0x4005, 0x8000 for every
// other value.
QNResult_enum getApiErrorBase(QNResult_enum code) noexcept;

// Whether `code` belongs to the "qn:api" category.
bool isApiError(const boost::system::error_code& code) noexcept;

// Whether the peer named exactly the category "qn:api" (case-sensitive).
bool isApiError(const RemoteErrorCode& code) noexcept;

}  // namespace vornak
