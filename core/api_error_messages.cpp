/*
 * A constant array gives each known result code a text and an `ErrorKind`, and is copied once into
 * a hash map that serves the lookups. The Boost category takes both its messages and its default
 * conditions from that map, so an `error_code` and a direct call to `getApiErrorMessage` yield the
 * same text. A code without a row is valid input and gets a fixed text and `ErrorKind::unknown`.
 * Classifying a code as success, warning or error does not use the map but compares numeric
 * ranges.
 */
#include "core/api_error_messages.h"

#include "core/error_kind.h"
#include "core/never_destroyed.h"

#include <cstdint>
#include <unordered_map>
#include <utility>

namespace {

using vornak::ErrorKind;

// Holds only plain values and a pointer to a literal, so that the whole array can be a
// compile-time constant.
struct ApiCodeEntry {
  std::uint32_t code;
  const char* message;
  ErrorKind kind;
};

// Each code may have one row only, because the map keeps the first of two equal keys and drops the
// second silently. A code may also go without a row, as 0x8021 does, and then takes the fallbacks.
// The kind is chosen row by row and not derived from the text or the number: 0x800D is `timeout`,
// while 0x8017 and 0x9010 are `unknown`.
constexpr ApiCodeEntry apiCodeEntries[] = {
    {0x0000, "Success (no error)", ErrorKind::ok},
    {0x4000, "Warning (general)", ErrorKind::unknown},
    {0x4001, "FIFO underrun", ErrorKind::unknown},
    {0x4002, "FIFO overflow", ErrorKind::unknown},
    {0x4003, "Value or node not found", ErrorKind::notFound},
    {0x4005, "Keyword could not be resolved", ErrorKind::badRequest},
    {0x8000, "Error (general)", ErrorKind::unknown},
    {0x8001, "USB communication failed", ErrorKind::unknown},
    {0x8002, "Memory allocation failed", ErrorKind::internal},
    {0x8003, "Unable to initialize mutex", ErrorKind::unknown},
    {0x8004, "Unable to destroy mutex", ErrorKind::unknown},
    {0x8005, "Unable to lock mutex", ErrorKind::unknown},
    {0x8006, "Unable to unlock mutex", ErrorKind::unknown},
    {0x8007, "Unable to start thread", ErrorKind::unknown},
    {0x8008, "Unable to join thread", ErrorKind::unknown},
    {0x8009, "Unable to initialize socket", ErrorKind::unknown},
    {0x800A, "Unable to connect to socket", ErrorKind::unknown},
    {0x800B, "Hostname not found", ErrorKind::unknown},
    {0x800C, "Connection invalid", ErrorKind::unknown},
    {0x800D, "Command timed out", ErrorKind::timeout},
    {0x800E, "Command failed internally", ErrorKind::internal},
    {0x800F, "Command failed on the server", ErrorKind::internal},
    {0x8010, "Provided buffer is too small", ErrorKind::internal},
    {0x8011, "Unable to open file or read from it", ErrorKind::unknown},
    {0x8012, "There is already a similar item", ErrorKind::internal},
    {0x8013, "Attempt to set a read-only node", ErrorKind::badRequest},
    {0x8014, "Device is not visible to the server", ErrorKind::unavailable},
    {0x8015, "Device is already connected to a different server", ErrorKind::unavailable},
    {0x8016, "Device does not support the specified interface", ErrorKind::unknown},
    {0x8017, "Device connection attempt timed out", ErrorKind::unknown},
    {0x8018, "Device already connected over a different interface", ErrorKind::unavailable},
    {0x8019, "Device needs a firmware upgrade", ErrorKind::unavailable},
    {0x801A, "Data type mismatch. Trying to get data from a poll event with wrong target data type",
     ErrorKind::badRequest},
    {0x801B, "Device not found", ErrorKind::unavailable},
    {0x801C, "Command or provided arguments combination is not supported within this context",
     ErrorKind::badRequest},
    {0x801D,
     "The maximum number of allowed simultaneous sessions (32) exceeded. Ensure unused sessions are closed",
     ErrorKind::overwhelmed},
    {0x801E, "This functionality is not supported on TQ4 devices", ErrorKind::badRequest},
    {0x801F, "Invalid argument received", ErrorKind::badRequest},
    {0x8020, "Attempt to get a write-only node", ErrorKind::badRequest},
    {0x9000, "An error occurred on the device, but the error code was not provided. Please report",
     ErrorKind::unknown},
    {0x9001, "Requested block address does not belong to any known aperture", ErrorKind::unknown},
    {0x9002, "Requested block address belongs to an aperture, but the offset is above the active range",
     ErrorKind::unknown},
    {0x9003,
     "Requested block address belongs to an aperture, but the offset+length is above the active range",
     ErrorKind::unknown},
    {0x9004, "Write access attempted to a read-only aperture or a read-only node", ErrorKind::unknown},
    {0x9005,
     "Access to the requested register cannot be handled by the firmware (firmware configuration error)",
     ErrorKind::unknown},
    {0x9006, "Number of indices requested on a non-indexed vector node", ErrorKind::unknown},
    {0x9007, "Vector transfer header error: received less data than the header size", ErrorKind::unknown},
    {0x9008, "Vector transfer header error: indicated frame index is greater than the indicated frame count",
     ErrorKind::unknown},
    {0x9009,
     "Vector transfer header error: the indicated offset and payload length exceeds the indicated overall "
     "length",
     ErrorKind::unknown},
    {0x900A,
     "Vector transfer header error: the indicated number of extra words exceeds the indicated overall length",
     ErrorKind::unknown},
    {0x900B,
     "Received out-of-sequence frame (may never be reported if we keep the agreement, that the entire vector "
     "transfer has to be ACKed in case its first frame was ACKed)",
     ErrorKind::unknown},
    {0x900C, "Vector transfer error: accessing indexed element outside the current active range",
     ErrorKind::unknown},
    {0x900D, "Vector transfer error: data have different type than expected", ErrorKind::unknown},
    {0x900E, "Vector transfer error: data have different length than expected", ErrorKind::unknown},
    {0x900F, "Vector transfer error: data have different extra length than expected", ErrorKind::unknown},
    {0x9010, "Command timed out (nack)", ErrorKind::unknown},
    {0x9011, "The accessed resource is not active (should not be needed)", ErrorKind::unknown},
    {0x9012, "The accessed resource is busy", ErrorKind::unknown},
    {0x9013, "The requested action could not be executed for an unknown reason", ErrorKind::unknown},
    {0x9014,
     "The requested vector read could not be started as there was not enough space in the intermediate queue",
     ErrorKind::unknown},
    {0x9015, "The device is busy processing the current request", ErrorKind::unknown},
    {0x9016, "The value supplied was adjusted by the device to a closest supported one", ErrorKind::unknown},
    {0x9017, "Upload has been canceled", ErrorKind::unknown},
    {0x9101, "An error occurred on the device, but the error code was not provided. Please report",
     ErrorKind::unknown},
    {0x9102, "Too many pending downstream blocks - should not result in error, please report",
     ErrorKind::unknown},
    {0x9103, "An unknown error occurred on the device, please report", ErrorKind::unknown},
};
// One success code, 5 warnings, 33 codes from 0x8000 to 0x8020, 24 from 0x9000 to 0x9017 and 3
// from 0x9101 to 0x9103 make 66. Adding or removing a row stops the build until this number is
// changed too.
static_assert(std::size(apiCodeEntries) == 66);

// Owns its text as a `std::string` because `getApiErrorMessage` returns a reference to one, which
// must outlive the call.
struct ApiCodeInfo {
  std::string message;
  ErrorKind kind;
};

// Built on first use and never destroyed: worker threads may still turn codes into text while the
// process exits, after the static destructors have run.
const std::unordered_map<std::uint32_t, ApiCodeInfo>& apiErrorMessages() {
  // The language guarantees that a local static is initialised once, even when several threads
  // arrive together, so no lock is needed. After that the map is only read, which any number of
  // threads may do at the same time.
  static const auto& table = *[] {
    auto* map = new std::unordered_map<std::uint32_t, ApiCodeInfo>();
    for (const auto& entry : apiCodeEntries) {
      map->emplace(entry.code, ApiCodeInfo{entry.message, entry.kind});
    }
    return map;
  }();
  return table;
}

// Needs a string that outlives the call, since callers receive a reference. Unlike the table it is
// not built at start, but when the first code without a row is looked up.
const std::string& unknownCodeMessage() {
  static const auto& text = *new std::string("Unknown error code");
  return text;
}

// Filled during static initialisation, before any thread of the system exists.
[[maybe_unused]] const auto& tableFilledAtStart = apiErrorMessages();

// For example, 0x801D gives `overwhelmed`, and 0x8021, which has no row, gives `unknown`.
ErrorKind kindOf(std::uint32_t code) {
  const auto& table = apiErrorMessages();
  const auto found = table.find(code);
  return found == table.end() ? ErrorKind::unknown : found->second.kind;
}

class QnApiErrorCategory final : public boost::system::error_category {
 public:
  // Must stay `constexpr`, or the `constinit` object below no longer compiles.
  constexpr QnApiErrorCategory() noexcept = default;

  // `isApiError` for remote codes compares with this same text, so the two literals must change
  // together; peers that send the name would also have to follow.
  const char* name() const noexcept override { return "qn:api"; }

  boost::system::error_condition default_error_condition(int value) const noexcept override {
    // Lets callers compare a code with a kind instead of listing numbers: 0x800D maps to the
    // condition of `ErrorKind::timeout`. Boost carries values as `int`, and the cast back to 32
    // unsigned bits restores codes above 0x7FFFFFFF, which are negative in between.
    return make_error_condition(kindOf(static_cast<std::uint32_t>(value)));
  }

  std::string message(int value) const override {
    return vornak::getApiErrorMessage(static_cast<QNResult_enum>(value));
  }
};

// Constant-initialised and never destroyed, for the same reason as the table.
constinit vornak::utils::NeverDestroyed<QnApiErrorCategory> singleApiErrorCategory;

}  // namespace

boost::system::error_code make_error_code(QNResult_enum code) noexcept {
  // No lookup takes place, so a number without an enumerator passes through unchanged and gets its
  // fallback text only when the message is asked for.
  return {static_cast<int>(code), singleApiErrorCategory.value};
}

namespace vornak {

const std::string& getApiErrorMessage(QNResult_enum code) noexcept {
  const auto& table = apiErrorMessages();
  const auto found = table.find(static_cast<std::uint32_t>(code));
  // Both branches name strings that live until the process ends, so the result is a reference and
  // not a copy. A literal in place of the call would create a temporary and leave the caller with
  // a dangling reference.
  return found == table.end() ? unknownCodeMessage() : found->second.message;
}

QNResult_enum getApiErrorBase(QNResult_enum code) noexcept {
  if (code == QN_SUCCESS) {
    return QN_SUCCESS;
  }
  // The upper bound is the highest warning enumerator and must move when a higher one is added. As
  // it stands, 0x4003 gives 0x4000, and so does 0x4004, which has no row, whereas 0x4006 gives
  // 0x8000.
  if (code >= QN_WARNING_GENERAL && code <= QN_WARNING_INVALID_KEYWORD) {
    return QN_WARNING_GENERAL;
  }
  return QN_ERROR_GENERAL;
}

bool isApiError(const boost::system::error_code& code) noexcept {
  // Categories without an id of their own are compared by address, so only codes that carry this
  // one object match. The value plays no part: `QN_SUCCESS` turned into an `error_code` also
  // counts as an API code.
  return code.category() == singleApiErrorCategory.value;
}

bool isApiError(const RemoteErrorCode& code) noexcept {
  // A peer's category arrives as text, so there is no object to compare and the name has to
  // decide.
  return code.category == "qn:api";
}

}  // namespace vornak
