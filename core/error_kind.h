#pragma once

// The coarse classification shared by every error category of the system (`ErrorKind`, category
// "qn:kind"), the "kj" category for KJ exception types, and the traits through which generic code
// turns error codes into messages and exceptions. All categories are immutable, constant-initialised
// and never destroyed: every function here is pure and may run on any thread, also during exit.

#include "core/api_error_messages.h"

#include <kj/exception.h>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>

namespace vornak {

// Same numbers and names as the error kind of the common Cap'n Proto schema. A classification of
// codes, never a code itself: it has `make_error_condition` and no `make_error_code`.
enum class ErrorKind : std::uint16_t {
  ok = 0,
  cancelled = 1,
  unknown = 2,
  notFound = 3,
  overwhelmed = 4,
  badRequest = 5,
  unimplemented = 6,
  internal = 7,
  unavailable = 8,
  timeout = 9,
};

}  // namespace vornak

template <>
struct boost::system::is_error_condition_enum<vornak::ErrorKind> : std::true_type {};

// The kinds as a plain 32-bit enumeration, for callers that speak in raw result numbers.
enum QNErrorKind_enum : std::uint32_t {
  QN_KIND_OK = 0,
  QN_KIND_CANCELLED = 1,
  QN_KIND_UNKNOWN = 2,
  QN_KIND_NOT_FOUND = 3,
  QN_KIND_OVERWHELMED = 4,
  QN_KIND_BAD_REQUEST = 5,
  QN_KIND_UNIMPLEMENTED = 6,
  QN_KIND_INTERNAL = 7,
  QN_KIND_UNAVAILABLE = 8,
  QN_KIND_TIMEOUT = 9,
};

namespace kj {

// The KJ exception type as a code of the "kj" category. Declared in namespace kj so that
// argument-dependent lookup finds it for `kj::Exception::Type`.
boost::system::error_code make_error_code(kj::Exception::Type type) noexcept;

}  // namespace kj

namespace vornak {

class Exception;
template <typename ErrorCode>
struct GenericErrorDescription;

// `kind` in the "qn:kind" category; its message is the kind's name ("Not Found", ...).
boost::system::error_condition make_error_condition(ErrorKind kind) noexcept;

// The kind that the code's category assigns to it through its default error condition. Codes of
// categories that do not map into "qn:kind" (Boost's system and generic categories, foreign ones)
// are `unknown`, so a default-constructed code is `unknown`, not `ok`.
ErrorKind getKind(const boost::system::error_code& code) noexcept;
ErrorKind getKind(const Exception& exception) noexcept;

// Out-of-range values become `unknown` in both directions.
QNErrorKind_enum toQnErrorKind(ErrorKind kind) noexcept;
ErrorKind fromQnErrorKind(QNErrorKind_enum kind) noexcept;

// The API result code that stands for a kind: 0 for `ok`, 0x801F for `badRequest`, 0x800D for
// `timeout`, the general error 0x8000 for every other kind.
QNResult_enum toApiCode(ErrorKind kind) noexcept;

// How generic code (results, exceptions) reaches an error code type.
template <typename ErrorCode>
struct ErrorCodeTraits;

template <>
struct ErrorCodeTraits<boost::system::error_code> {
  // Value 0 of Boost's system category.
  static boost::system::error_code successCode() noexcept { return {}; }
  // The text the code's category gives it; the table text for "qn:api".
  static std::string defaultMessage(const boost::system::error_code& code) { return code.message(); }
  // An `Exception` with the description's code and message unchanged (an empty message stays).
  static Exception asException(GenericErrorDescription<boost::system::error_code> description);
};

}  // namespace vornak
