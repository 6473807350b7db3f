#pragma once

// The named failures of the system. Each class fixes an API result code (or leaves the general
// 0x8000) and, when built without a message, uses its own class name as the message. They add no
// data and no behaviour: callers tell failures apart by class, by code or by the kind derived from
// the code. Like `Exception`, they are immutable values that may travel between threads inside an
// exception pointer. A thrown one goes through `boost::throw_exception` with its source location; one
// delivered as the failure of a result goes through `wrapException` and carries no throw site.
//
// Unless a class says otherwise, a constructor from an empty message uses the code's table text
// ("Error (general)" for 0x8000).

#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

#include "core/api_error_messages.h"
#include "core/exception.h"

namespace vornak {

// Base of the client exceptions (client_exceptions.h); the only family member that takes a code of
// any category.
class QNAPIException : public Exception {
 public:
  QNAPIException() noexcept;
  explicit QNAPIException(std::string message) noexcept;
  // An empty message becomes the code's own message.
  QNAPIException(std::string message, boost::system::error_code code);
  ~QNAPIException() override;
};

// Input and output failures. Its subclasses forward the numeric-status constructor unchanged, so
// that message always names QNIOException and the code is always 0x8000.
class QNIOException : public Exception {
 public:
  QNIOException() noexcept;
  explicit QNIOException(std::string message) noexcept;
  // An empty message becomes the table text of `code`.
  QNIOException(std::string message, QNResult_enum code) noexcept;
  // "QNIOException with status code: " and `status` in decimal.
  explicit QNIOException(std::uint64_t status);
  ~QNIOException() override;
};

// Classes with a fixed code, a default constructor and a constructor from a message.
#define VORNAK_EXCEPTION_WITH_DEFAULT(Name, Base) \
  class Name : public Base {                      \
   public:                                        \
    Name() noexcept;                              \
    explicit Name(std::string message) noexcept;  \
    ~Name() override;                             \
  };
// Classes with a fixed code that always need a message.
#define VORNAK_EXCEPTION_MESSAGE_ONLY(Name, Base) \
  class Name : public Base {                      \
   public:                                        \
    explicit Name(std::string message) noexcept;  \
    ~Name() override;                             \
  };
// Subclasses of QNIOException.
#define VORNAK_IO_EXCEPTION(Name)              \
  class Name : public QNIOException {          \
   public:                                     \
    Name() noexcept;                           \
    explicit Name(const std::string& message); \
    explicit Name(std::uint64_t status);       \
    ~Name() override;                          \
  };

// Code 0x8000 unless noted.
VORNAK_EXCEPTION_WITH_DEFAULT(QNDeviceException, Exception)
VORNAK_EXCEPTION_WITH_DEFAULT(QNSocketException, Exception)
VORNAK_EXCEPTION_WITH_DEFAULT(QNOverflowException, Exception)
VORNAK_EXCEPTION_WITH_DEFAULT(QNUnderrunException, Exception)
// Not the timeout code 0x800D: its kind is unknown.
VORNAK_EXCEPTION_WITH_DEFAULT(QNTimeoutException, Exception)
VORNAK_EXCEPTION_MESSAGE_ONLY(QNReadOnlyException, Exception)   // 0x8013
VORNAK_EXCEPTION_MESSAGE_ONLY(QNWriteOnlyException, Exception)  // 0x8020
VORNAK_EXCEPTION_WITH_DEFAULT(QNNotFoundException, Exception)
VORNAK_EXCEPTION_MESSAGE_ONLY(QNInvalidKeywordException, Exception)  // 0x4005
VORNAK_EXCEPTION_WITH_DEFAULT(QNTypeMismatchException, Exception)
VORNAK_EXCEPTION_WITH_DEFAULT(QNOutOfRangeException, Exception)
VORNAK_EXCEPTION_WITH_DEFAULT(QNInterruptException, Exception)
VORNAK_EXCEPTION_WITH_DEFAULT(QNInternalException, Exception)                  // 0x800F
VORNAK_EXCEPTION_WITH_DEFAULT(QNDeviceNotVisibleException, Exception)          // 0x8014
VORNAK_EXCEPTION_WITH_DEFAULT(QNDeviceNotFoundException, Exception)            // 0x801B
VORNAK_EXCEPTION_WITH_DEFAULT(QNDeviceInUseException, Exception)               // 0x8015
VORNAK_EXCEPTION_WITH_DEFAULT(QNDeviceInterfaceException, Exception)           // 0x8016
VORNAK_EXCEPTION_WITH_DEFAULT(QNDeviceConnectionTimeoutException, Exception)   // 0x8017
VORNAK_EXCEPTION_WITH_DEFAULT(QNDeviceDifferentInterfaceException, Exception)  // 0x8018
VORNAK_EXCEPTION_WITH_DEFAULT(QNDeviceFWException, Exception)                  // 0x8019
VORNAK_EXCEPTION_WITH_DEFAULT(QNAWGCompilerException, Exception)
VORNAK_EXCEPTION_WITH_DEFAULT(QNAWGOptimizerException, Exception)
VORNAK_EXCEPTION_WITH_DEFAULT(QNVersionException, Exception)
VORNAK_EXCEPTION_WITH_DEFAULT(QNIllegalPathException, Exception)

class QNDeviceConnectionRefusedException : public QNDeviceException {
 public:
  QNDeviceConnectionRefusedException() noexcept;
  explicit QNDeviceConnectionRefusedException(const std::string& message) noexcept;
  ~QNDeviceConnectionRefusedException() override;
};

VORNAK_IO_EXCEPTION(QNIOInternalException)
VORNAK_IO_EXCEPTION(QNIOTimeoutException)  // 0x800D, but 0x8000 from a numeric status
VORNAK_IO_EXCEPTION(QNIOSizeException)
VORNAK_IO_EXCEPTION(QNIOProgramFailedException)
// Its message constructor prefixes "Illegal bitstream. ", so the message is never empty.
VORNAK_IO_EXCEPTION(QNBitstreamException)
VORNAK_IO_EXCEPTION(QNIOFileException)
VORNAK_IO_EXCEPTION(QNIOConnectionResetException)

#undef VORNAK_EXCEPTION_WITH_DEFAULT
#undef VORNAK_EXCEPTION_MESSAGE_ONLY
#undef VORNAK_IO_EXCEPTION

}  // namespace vornak
