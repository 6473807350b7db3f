#include "vornak/utils/kj/kj_fulfiller.h"

#include <exception>
#include <string>

#include <boost/exception/diagnostic_information.hpp>

#include "core/exception.h"
#include "core/exception_reporting.h"

namespace vornak::kj_asio {
namespace {

// A FAILED exception described the way KJ's assertion macros describe a single value: the
// expression that produced it, " = ", the value.
kj::Exception labelledFailure(kj::StringPtr expression, const std::string& value) {
  return kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                       kj::str(expression, " = ", kj::StringPtr(value.c_str(), value.size())));
}

}  // namespace

kj::Exception toKjException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const kj::Exception& e) {
    return e;
  } catch (const Exception& e) {
    return labelledFailure("diagnosticInfo(e)", diagnosticInfo(e));
  } catch (const std::exception& e) {
    return labelledFailure("e.what()", extractMessage(error));
  } catch (...) {
    return labelledFailure("boost::current_exception_diagnostic_information()",
                           boost::current_exception_diagnostic_information());
  }
}

}  // namespace vornak::kj_asio
