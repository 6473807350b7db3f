#pragma once

// The exceptions that the client side of the API raises towards its users. Each carries a class name
// text (such as "QNAPITimeoutException"), an error code and an optional message, and composes its
// what() text from them once, at construction, in one of three layouts. The layout is chosen per
// exception or taken from a process-wide default that any thread may change at run time; texts
// already composed keep their layout. Built exceptions are immutable values.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/system/error_code.hpp>

#include "core/api_error_messages.h"
#include "core/exceptions.h"
#include "core/typed_value.h"

namespace vornak {

class ClientException : public QNAPIException {
 public:
  enum class MessageFormat : std::uint32_t {
    messageOnly = 0,         // the message as given, also when empty
    messageAndCode = 1,      // "{message} [{category}:{value}]"
    nameCodeAndMessage = 2,  // "{name} with status code: {value} - {message}"; also any unknown value
  };

  // Layouts 1 and 2 use the code's own message when `message` is empty. Without `format`, the
  // current default is used.
  static std::string formatMessage(const std::string& name, boost::system::error_code code,
                                   const std::string& message, std::optional<MessageFormat> format);
  // Changes the layout of exceptions built afterwards, on any thread. Starts as nameCodeAndMessage.
  static void setMessageFormat(MessageFormat format) noexcept;

  // When the composed text is empty (messageOnly without a message) the code's message is used, so
  // what() is never empty.
  ClientException(const std::string& name, QNResult_enum code, std::optional<MessageFormat> format);
  ClientException(const std::string& name, boost::system::error_code code, const std::string& message,
                  std::optional<MessageFormat> format);
  ClientException(const std::string& name, QNResult_enum code, const std::string& message,
                  std::optional<MessageFormat> format);
  ~ClientException() override;

 private:
  // Constant-initialised and trivially destructible, so it is usable during process exit.
  static std::atomic<MessageFormat> defaultFormat;
};

// The classes below fix their name text and, except ApiServerException, their code; they always use
// the default layout of the moment.

// "QNAPINotFoundException", 0x4003.
class ApiNotFoundException : public ClientException {
 public:
  ApiNotFoundException();
  explicit ApiNotFoundException(const std::string& message);
  // "Could not find any node that matches path \"<path>\"".
  static ApiNotFoundException defaultMessage(const NodePath& path);
  ~ApiNotFoundException() override;
};

// "QNAPIInvalidKeywordException", 0x4005.
class ApiInvalidKeywordException : public ClientException {
 public:
  explicit ApiInvalidKeywordException(const std::string& message);
  // "Keyword \"<keyword>\" could not be resolved".
  static ApiInvalidKeywordException defaultMessage(const std::string& keyword);
  ~ApiInvalidKeywordException() override;
};

// "QNAPITypeMismatchException", 0x801C.
class ApiTypeMismatchException : public ClientException {
 public:
  explicit ApiTypeMismatchException(const std::string& message);
  // "Path \"<path>\" does not support values of the given type".
  static ApiTypeMismatchException defaultMessage(const NodePath& path);
  ~ApiTypeMismatchException() override;
};

// "QNAPITimeoutException", 0x800D.
class ApiTimeoutException : public ClientException {
 public:
  ApiTimeoutException();
  ~ApiTimeoutException() override;
};

// "QNAPIInternalException", 0x800F.
class ApiInternalException : public ClientException {
 public:
  ApiInternalException();
  explicit ApiInternalException(const std::string& message);
  ~ApiInternalException() override;
};

// "QNAPILengthException", 0x8010.
class ApiLengthException : public ClientException {
 public:
  ApiLengthException();
  explicit ApiLengthException(const std::string& message);
  ~ApiLengthException() override;
};

// "QNAPIServerException" with any code; the only class whose layout the caller may choose.
class ApiServerException : public ClientException {
 public:
  explicit ApiServerException(QNResult_enum code, std::optional<MessageFormat> format = std::nullopt);
  ApiServerException(QNResult_enum code, const std::string& message,
                     std::optional<MessageFormat> format = std::nullopt);
  ~ApiServerException() override;
};

// Connection, level and version-mismatch exceptions share 0x800C ("Connection invalid"); callers
// tell them apart by class.

// "QNAPIConnectionException", 0x800C.
class ApiConnectionException : public ClientException {
 public:
  ApiConnectionException();
  explicit ApiConnectionException(const std::string& message);
  ~ApiConnectionException() override;
};

// "QNAPILevelException", 0x800C.
class ApiLevelException : public ClientException {
 public:
  ApiLevelException();
  ~ApiLevelException() override;
};

// "QNAPIVersionMismatchException", 0x800C.
class ApiVersionMismatchException : public ClientException {
 public:
  explicit ApiVersionMismatchException(const std::string& message);
  ~ApiVersionMismatchException() override;
};

// "QNAPICommandException", 0x800E.
class ApiCommandException : public ClientException {
 public:
  ApiCommandException();
  ~ApiCommandException() override;
};

// "QNAPISampleLossException", 0x8021, a code without a table text ("Unknown error code").
class ApiSampleLossException : public ClientException {
 public:
  explicit ApiSampleLossException(const std::string& message);
  ~ApiSampleLossException() override;
};

}  // namespace vornak
