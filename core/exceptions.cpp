/*
 * Defines the constructors and destructors of the named exceptions, which all end in an
 * `Exception` constructor that receives a code and a message. Three classes are written out by
 * hand and the rest come from three macros, one for each set of constructors. The macros share
 * their names with those in the header but take the code as well; this works because the header
 * undefines its own at its end. The code of each class is therefore set here, and the numbers in
 * the header's comments have to be kept in step by hand.
 */
#include "core/exceptions.h"

#include <fmt/format.h>

#include <utility>

namespace vornak {

QNAPIException::QNAPIException() noexcept : Exception(QN_ERROR_GENERAL, "QNAPIException") {}
// The parameter is taken by value, so a copy is made on the caller's side and may throw there.
// Anything thrown inside a `noexcept` constructor would end the program through `std::terminate`.
QNAPIException::QNAPIException(std::string message) noexcept
    : Exception(QN_ERROR_GENERAL, std::move(message)) {}
// Message first and code second, the reverse of the base constructor's order.
QNAPIException::QNAPIException(std::string message, boost::system::error_code code)
    : Exception(code, std::move(message)) {}
QNAPIException::~QNAPIException() = default;

QNIOException::QNIOException() noexcept : Exception(QN_ERROR_GENERAL, "QNIOException") {}
QNIOException::QNIOException(std::string message) noexcept
    : Exception(QN_ERROR_GENERAL, std::move(message)) {}
QNIOException::QNIOException(std::string message, QNResult_enum code) noexcept
    : Exception(code, std::move(message)) {}
// The status goes into the text only. `QNIOException(42)` has the code 0x8000 and the message
// "QNIOException with status code: 42", so a caller cannot get the number back from `code()`.
QNIOException::QNIOException(std::uint64_t status)
    : Exception(QN_ERROR_GENERAL, fmt::format("QNIOException with status code: {}", status)) {}
QNIOException::~QNIOException() = default;

// `#Name` turns the class name into the default message, so renaming a class also changes the text
// that its default constructor reports.
#define VORNAK_EXCEPTION_WITH_DEFAULT(Name, Base, code)                        \
  Name::Name() noexcept : Base(code, #Name) {}                                 \
  Name::Name(std::string message) noexcept : Base(code, std::move(message)) {} \
  Name::~Name() = default;
// Without a default constructor, whoever raises one of these has to supply a text, though it may
// be empty.
#define VORNAK_EXCEPTION_MESSAGE_ONLY(Name, Base, code)                        \
  Name::Name(std::string message) noexcept : Base(code, std::move(message)) {} \
  Name::~Name() = default;
// The base here is `QNIOException`, so the message comes before the code. The prefix is joined on
// before the base looks for an empty message: with an empty prefix an empty message still becomes
// the table text, with any other prefix it never does. The default and the status constructor do
// not use `prefix`, and the status constructor does not use `code` either.
#define VORNAK_IO_EXCEPTION(Name, code, prefix)                                     \
  Name::Name() noexcept : QNIOException(#Name, code) {}                             \
  Name::Name(const std::string& message) : QNIOException(prefix + message, code) {} \
  Name::Name(std::uint64_t status) : QNIOException(status) {}                       \
  Name::~Name() = default;

// Each entry must use the same kind of macro as in the header, as defining a constructor that the
// class does not declare fails to compile.
VORNAK_EXCEPTION_WITH_DEFAULT(QNDeviceException, Exception, QN_ERROR_GENERAL)
VORNAK_EXCEPTION_WITH_DEFAULT(QNSocketException, Exception, QN_ERROR_GENERAL)
VORNAK_EXCEPTION_WITH_DEFAULT(QNOverflowException, Exception, QN_ERROR_GENERAL)
VORNAK_EXCEPTION_WITH_DEFAULT(QNUnderrunException, Exception, QN_ERROR_GENERAL)
VORNAK_EXCEPTION_WITH_DEFAULT(QNTimeoutException, Exception, QN_ERROR_GENERAL)
VORNAK_EXCEPTION_MESSAGE_ONLY(QNReadOnlyException, Exception, QN_ERROR_READONLY)
VORNAK_EXCEPTION_MESSAGE_ONLY(QNWriteOnlyException, Exception, QN_ERROR_WRITEONLY)
VORNAK_EXCEPTION_WITH_DEFAULT(QNNotFoundException, Exception, QN_ERROR_GENERAL)
VORNAK_EXCEPTION_MESSAGE_ONLY(QNInvalidKeywordException, Exception, QN_WARNING_INVALID_KEYWORD)
VORNAK_EXCEPTION_WITH_DEFAULT(QNTypeMismatchException, Exception, QN_ERROR_GENERAL)
VORNAK_EXCEPTION_WITH_DEFAULT(QNOutOfRangeException, Exception, QN_ERROR_GENERAL)
VORNAK_EXCEPTION_WITH_DEFAULT(QNInterruptException, Exception, QN_ERROR_GENERAL)
VORNAK_EXCEPTION_WITH_DEFAULT(QNInternalException, Exception, QN_ERROR_SERVER_INTERNAL)
VORNAK_EXCEPTION_WITH_DEFAULT(QNDeviceNotVisibleException, Exception, QN_ERROR_DEVICE_NOT_VISIBLE)
VORNAK_EXCEPTION_WITH_DEFAULT(QNDeviceNotFoundException, Exception, QN_ERROR_DEVICE_NOT_FOUND)
VORNAK_EXCEPTION_WITH_DEFAULT(QNDeviceInUseException, Exception, QN_ERROR_DEVICE_IN_USE)
VORNAK_EXCEPTION_WITH_DEFAULT(QNDeviceInterfaceException, Exception, QN_ERROR_DEVICE_INTERFACE)
VORNAK_EXCEPTION_WITH_DEFAULT(QNDeviceConnectionTimeoutException, Exception,
                              QN_ERROR_DEVICE_CONNECTION_TIMEOUT)
VORNAK_EXCEPTION_WITH_DEFAULT(QNDeviceDifferentInterfaceException, Exception,
                              QN_ERROR_DEVICE_DIFFERENT_INTERFACE)
VORNAK_EXCEPTION_WITH_DEFAULT(QNDeviceFWException, Exception, QN_ERROR_DEVICE_NEEDS_FW_UPGRADE)
VORNAK_EXCEPTION_WITH_DEFAULT(QNAWGCompilerException, Exception, QN_ERROR_GENERAL)
VORNAK_EXCEPTION_WITH_DEFAULT(QNAWGOptimizerException, Exception, QN_ERROR_GENERAL)
VORNAK_EXCEPTION_WITH_DEFAULT(QNVersionException, Exception, QN_ERROR_GENERAL)
VORNAK_EXCEPTION_WITH_DEFAULT(QNIllegalPathException, Exception, QN_ERROR_GENERAL)

QNDeviceConnectionRefusedException::QNDeviceConnectionRefusedException() noexcept
    : QNDeviceException("QNDeviceConnectionRefusedException") {}
// Names no code of its own: it takes the one `QNDeviceException` sets, so changing that entry in
// the list above changes this class too.
QNDeviceConnectionRefusedException::QNDeviceConnectionRefusedException(const std::string& message) noexcept
    : QNDeviceException(message) {}
QNDeviceConnectionRefusedException::~QNDeviceConnectionRefusedException() = default;

// The last argument is the prefix. "bad header" given to `QNBitstreamException` becomes "Illegal
// bitstream. bad header", while its default message is the plain class name.
VORNAK_IO_EXCEPTION(QNIOInternalException, QN_ERROR_GENERAL, std::string())
VORNAK_IO_EXCEPTION(QNIOTimeoutException, QN_ERROR_TIMEOUT, std::string())
VORNAK_IO_EXCEPTION(QNIOSizeException, QN_ERROR_GENERAL, std::string())
VORNAK_IO_EXCEPTION(QNIOProgramFailedException, QN_ERROR_GENERAL, std::string())
VORNAK_IO_EXCEPTION(QNBitstreamException, QN_ERROR_GENERAL, std::string("Illegal bitstream. "))
VORNAK_IO_EXCEPTION(QNIOFileException, QN_ERROR_GENERAL, std::string())
VORNAK_IO_EXCEPTION(QNIOConnectionResetException, QN_ERROR_GENERAL, std::string())

#undef VORNAK_EXCEPTION_WITH_DEFAULT
#undef VORNAK_EXCEPTION_MESSAGE_ONLY
#undef VORNAK_IO_EXCEPTION

}  // namespace vornak
