/*
 * Classifies error codes by letting each category translate its values into a condition of the
 * "qn:kind" category, which getKind then reads back as an ErrorKind. From there a kind can be
 * turned into the plain enumeration or into an API result code. The two category objects are
 * shared, immutable singletons, and the factory functions tie values to them.
 */
#include "core/error_kind.h"

#include "core/exception.h"
#include "core/never_destroyed.h"

namespace vornak {
namespace {

// Bounds the text table and the range checks of both enumeration converters. These rely on the
// kinds being numbered from 0 without gaps, so a new kind needs this count, its text and the plain
// enumeration extended together.
constexpr std::uint16_t kindCount = 10;

class ErrorKindCategory final : public boost::system::error_category {
 public:
  constexpr ErrorKindCategory() noexcept = default;

  const char* name() const noexcept override { return "qn:kind"; }

  std::string message(int value) const override {
    static constexpr const char* texts[kindCount] = {
        "Ok",          "Cancelled",     "Unknown",  "Not Found",   "Overwhelmed",
        "Bad Request", "Unimplemented", "Internal", "Unavailable", "Timeout"};
    // Only the low 16 bits are the kind.
    const auto kind = static_cast<std::uint16_t>(value);
    // 0x10003 is cut to 3 and gives "Not Found"; -1 becomes 0xFFFF, fails the bound and gives
    // "Unknown".
    return kind < kindCount ? texts[kind] : "Unknown";
  }
};

class KjErrorCategory final : public boost::system::error_category {
 public:
  constexpr KjErrorCategory() noexcept = default;

  const char* name() const noexcept override { return "kj"; }

  // Without this override Boost would return a condition in the "kj" category itself, and getKind
  // would report unknown for each KJ code.
  boost::system::error_condition default_error_condition(int value) const noexcept override {
    switch (value) {
      case static_cast<int>(kj::Exception::Type::FAILED):
        return make_error_condition(ErrorKind::internal);
      case static_cast<int>(kj::Exception::Type::OVERLOADED):
        return make_error_condition(ErrorKind::overwhelmed);
      case static_cast<int>(kj::Exception::Type::DISCONNECTED):
        return make_error_condition(ErrorKind::unavailable);
      case static_cast<int>(kj::Exception::Type::UNIMPLEMENTED):
        return make_error_condition(ErrorKind::unimplemented);
      default:
        return make_error_condition(ErrorKind::unknown);
    }
  }

  std::string message(int value) const override {
    switch (value) {
      case static_cast<int>(kj::Exception::Type::FAILED):
        return "Failed";
      case static_cast<int>(kj::Exception::Type::OVERLOADED):
        return "Overloaded";
      case static_cast<int>(kj::Exception::Type::DISCONNECTED):
        return "Disconnected";
      case static_cast<int>(kj::Exception::Type::UNIMPLEMENTED):
        return "Unimplemented";
      default:
        return "Unknown";
    }
  }
};

// Constant-initialised and never destroyed: codes and conditions made or printed on a worker thread
// during process exit still find their categories.
constinit utils::NeverDestroyed<ErrorKindCategory> singleErrorKindCategory;
constinit utils::NeverDestroyed<KjErrorCategory> singleKjErrorCategory;

}  // namespace

boost::system::error_condition make_error_condition(ErrorKind kind) noexcept {
  return {static_cast<int>(kind), singleErrorKindCategory.value};
}

ErrorKind getKind(const boost::system::error_code& code) noexcept {
  const auto condition = code.default_error_condition();
  // The category has to be checked before the number is used: value 3 of a foreign category would
  // otherwise read as notFound.
  if (condition.category() != singleErrorKindCategory.value) {
    return ErrorKind::unknown;
  }
  // Not limited to the named kinds: a "qn:kind" value of 10 passes through, and the conversions
  // below handle it with their fallbacks.
  return static_cast<ErrorKind>(static_cast<std::uint16_t>(condition.value()));
}

ErrorKind getKind(const Exception& exception) noexcept {
  return getKind(exception.code());
}

QNErrorKind_enum toQnErrorKind(ErrorKind kind) noexcept {
  const auto value = static_cast<std::uint16_t>(kind);
  return value < kindCount ? static_cast<QNErrorKind_enum>(value) : QN_KIND_UNKNOWN;
}

ErrorKind fromQnErrorKind(QNErrorKind_enum kind) noexcept {
  // Compared at the full 32 bits. Narrowing to 16 bits first would turn 0x80000003 into 3 and
  // report notFound instead of unknown.
  const auto value = static_cast<std::uint32_t>(kind);
  return value < kindCount ? static_cast<ErrorKind>(value) : ErrorKind::unknown;
}

QNResult_enum toApiCode(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::ok:
      return QN_SUCCESS;
    case ErrorKind::badRequest:
      return QN_ERROR_INVALID_ARGUMENT;
    case ErrorKind::timeout:
      return QN_ERROR_TIMEOUT;
    // Also takes values without a name, so a kind cast from an arbitrary number still yields a
    // valid API code.
    default:
      return QN_ERROR_GENERAL;
  }
}

// Uses the constructor that takes a whole description, because the one taking code and message
// would replace an empty message.
Exception ErrorCodeTraits<boost::system::error_code>::asException(
    GenericErrorDescription<boost::system::error_code> description) {
  return Exception(std::move(description));
}

}  // namespace vornak

namespace kj {

// The category object is local to this translation unit, so this function has to be defined here
// although it belongs to another namespace. The value is stored unchecked; unknown types are dealt
// with when the code is read.
boost::system::error_code make_error_code(kj::Exception::Type type) noexcept {
  return {static_cast<int>(type), vornak::singleKjErrorCategory.value};
}

}  // namespace kj
