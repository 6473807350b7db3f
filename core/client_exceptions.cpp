/*
 * Builds the text of the client exceptions from a name, a result code and an optional message. The
 * constructors all lead to the one that takes an `error_code`, which formats the text and hands it
 * with the code to `QNAPIException`. The layout comes from the constructor's argument or else from
 * a process-wide default, and is settled at construction, so a later change of the default leaves
 * existing exceptions as they are. The derived classes mostly just fix a name and a code.
 */
#include "core/client_exceptions.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

namespace vornak {

// Constant initialisation makes the default usable even by exceptions built while other static
// objects are being initialised; being atomic, it can be changed while other threads build
// exceptions.
constinit std::atomic<ClientException::MessageFormat> ClientException::defaultFormat{
    ClientException::MessageFormat::nameCodeAndMessage};

std::string ClientException::formatMessage(const std::string& name, boost::system::error_code code,
                                           const std::string& message, std::optional<MessageFormat> format) {
  const auto effective = format.value_or(defaultFormat.load());
  // Comes before the fallback to the code's text, so in this layout an empty message stays empty.
  if (effective == MessageFormat::messageOnly) {
    return message;
  }
  // An exception without a message borrows the text of its code, such as "Command timed out" for
  // `QN_ERROR_TIMEOUT`.
  const auto text = message.empty() ? code.message() : message;
  if (effective == MessageFormat::messageAndCode) {
    // Streaming a code writes category and decimal value, so 0x800D gives "Command timed out
    // [qn:api:32781]".
    return fmt::format("{} [{}]", text, fmt::streamed(code));
  }
  // The same timeout reads "QNAPITimeoutException with status code: 32781 - Command timed out".
  return fmt::format("{} with status code: {} - {}", name, code.value(), text);
}

void ClientException::setMessageFormat(MessageFormat format) noexcept {
  defaultFormat.exchange(format);
}

// The empty string passed on makes `formatMessage` use the text of the code.
ClientException::ClientException(const std::string& name, QNResult_enum code,
                                 std::optional<MessageFormat> format)
    : ClientException(name, make_error_code(code), std::string(), format) {}

// `formatMessage` runs before the base class is constructed, so it must not depend on the state of
// this object.
ClientException::ClientException(const std::string& name, boost::system::error_code code,
                                 const std::string& message, std::optional<MessageFormat> format)
    : QNAPIException(formatMessage(name, code, message, format), code) {}

ClientException::ClientException(const std::string& name, QNResult_enum code, const std::string& message,
                                 std::optional<MessageFormat> format)
    : ClientException(name, make_error_code(code), message, format) {}

ClientException::~ClientException() = default;

namespace {

// These names show up in the text of the `nameCodeAndMessage` layout and differ from the C++ class
// names, so renaming a class does not change what users read.
constexpr const char* notFoundName = "QNAPINotFoundException";
constexpr const char* invalidKeywordName = "QNAPIInvalidKeywordException";
constexpr const char* typeMismatchName = "QNAPITypeMismatchException";
constexpr const char* timeoutName = "QNAPITimeoutException";
constexpr const char* internalName = "QNAPIInternalException";
constexpr const char* lengthName = "QNAPILengthException";
constexpr const char* serverName = "QNAPIServerException";
constexpr const char* connectionName = "QNAPIConnectionException";
constexpr const char* levelName = "QNAPILevelException";
constexpr const char* versionMismatchName = "QNAPIVersionMismatchException";
constexpr const char* commandName = "QNAPICommandException";
constexpr const char* sampleLossName = "QNAPISampleLossException";

}  // namespace

// Carries a warning code, 0x4003, so `getApiErrorBase` classes it as a warning although it is
// thrown as an exception.
ApiNotFoundException::ApiNotFoundException()
    : ClientException(notFoundName, QN_WARNING_NOTFOUND, std::nullopt) {}
ApiNotFoundException::ApiNotFoundException(const std::string& message)
    : ClientException(notFoundName, QN_WARNING_NOTFOUND, message, std::nullopt) {}
ApiNotFoundException ApiNotFoundException::defaultMessage(const NodePath& path) {
  return ApiNotFoundException(fmt::format("Could not find any node that matches path \"{}\"", path));
}
ApiNotFoundException::~ApiNotFoundException() = default;

ApiInvalidKeywordException::ApiInvalidKeywordException(const std::string& message)
    : ClientException(invalidKeywordName, QN_WARNING_INVALID_KEYWORD, message, std::nullopt) {}
// The keyword `rate` gives the message: Keyword "rate" could not be resolved.
ApiInvalidKeywordException ApiInvalidKeywordException::defaultMessage(const std::string& keyword) {
  return ApiInvalidKeywordException(fmt::format("Keyword \"{}\" could not be resolved", keyword));
}
ApiInvalidKeywordException::~ApiInvalidKeywordException() = default;

// Uses the general code 0x801C and not `QN_ERROR_POLL_TYPE_MISMATCH`, so the code alone does not
// tell a type mismatch from another unsupported request.
ApiTypeMismatchException::ApiTypeMismatchException(const std::string& message)
    : ClientException(typeMismatchName, QN_ERROR_NOT_SUPPORTED, message, std::nullopt) {}
ApiTypeMismatchException ApiTypeMismatchException::defaultMessage(const NodePath& path) {
  return ApiTypeMismatchException(fmt::format("Path \"{}\" does not support values of the given type", path));
}
ApiTypeMismatchException::~ApiTypeMismatchException() = default;

ApiTimeoutException::ApiTimeoutException() : ClientException(timeoutName, QN_ERROR_TIMEOUT, std::nullopt) {}
ApiTimeoutException::~ApiTimeoutException() = default;

ApiInternalException::ApiInternalException()
    : ClientException(internalName, QN_ERROR_SERVER_INTERNAL, std::nullopt) {}
ApiInternalException::ApiInternalException(const std::string& message)
    : ClientException(internalName, QN_ERROR_SERVER_INTERNAL, message, std::nullopt) {}
ApiInternalException::~ApiInternalException() = default;

ApiLengthException::ApiLengthException() : ClientException(lengthName, QN_ERROR_LENGTH, std::nullopt) {}
ApiLengthException::ApiLengthException(const std::string& message)
    : ClientException(lengthName, QN_ERROR_LENGTH, message, std::nullopt) {}
ApiLengthException::~ApiLengthException() = default;

// Unlike its siblings, this class takes the code and the layout from the caller; without a value
// for `format` the process-wide default applies.
ApiServerException::ApiServerException(QNResult_enum code, std::optional<MessageFormat> format)
    : ClientException(serverName, code, format) {}
ApiServerException::ApiServerException(QNResult_enum code, const std::string& message,
                                       std::optional<MessageFormat> format)
    : ClientException(serverName, code, message, format) {}
ApiServerException::~ApiServerException() = default;

ApiConnectionException::ApiConnectionException()
    : ClientException(connectionName, QN_ERROR_CONNECTION, std::nullopt) {}
ApiConnectionException::ApiConnectionException(const std::string& message)
    : ClientException(connectionName, QN_ERROR_CONNECTION, message, std::nullopt) {}
ApiConnectionException::~ApiConnectionException() = default;

// Shares `QN_ERROR_CONNECTION` with the connection and version mismatch exceptions, so handlers
// must tell the three apart by type, not by code.
ApiLevelException::ApiLevelException() : ClientException(levelName, QN_ERROR_CONNECTION, std::nullopt) {}
ApiLevelException::~ApiLevelException() = default;

ApiVersionMismatchException::ApiVersionMismatchException(const std::string& message)
    : ClientException(versionMismatchName, QN_ERROR_CONNECTION, message, std::nullopt) {}
ApiVersionMismatchException::~ApiVersionMismatchException() = default;

ApiCommandException::ApiCommandException() : ClientException(commandName, QN_ERROR_COMMAND, std::nullopt) {}
ApiCommandException::~ApiCommandException() = default;

// 0x8021 has no row in the message table, so the caller has to supply the text; an empty one would
// read "Unknown error code" in the layouts that fall back to the code.
ApiSampleLossException::ApiSampleLossException(const std::string& message)
    : ClientException(sampleLossName, QN_ERROR_SAMPLE_LOSS, message, std::nullopt) {}
ApiSampleLossException::~ApiSampleLossException() = default;

}  // namespace vornak
