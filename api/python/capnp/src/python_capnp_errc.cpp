#include "api/python/capnp/src/python_capnp_errc.h"

#include "core/error_kind.h"
#include "core/never_destroyed.h"

#include <string>

namespace vornak::python {
namespace {

// 0, 1 and 3 to 9 are worded as the kind of the same number.
std::string reuseMessageOf(ErrorKind kind) { return make_error_condition(kind).message(); }

class PythonCapnpErrorCategory final : public boost::system::error_category {
 public:
  constexpr PythonCapnpErrorCategory() noexcept = default;

  const char* name() const noexcept override { return "qn:pycapnp"; }

  boost::system::error_condition default_error_condition(int value) const noexcept override {
    switch (value) {
      case 0: return make_error_condition(ErrorKind::ok);
      case 1: return make_error_condition(ErrorKind::cancelled);
      case 2:
      case 7:
      case 100: return make_error_condition(ErrorKind::internal);
      case 3:
      case 101:
      case 102: return make_error_condition(ErrorKind::notFound);
      case 4: return make_error_condition(ErrorKind::overwhelmed);
      case 5: return make_error_condition(ErrorKind::badRequest);
      case 6: return make_error_condition(ErrorKind::unimplemented);
      case 8: return make_error_condition(ErrorKind::unavailable);
      case 9: return make_error_condition(ErrorKind::timeout);
      default: return make_error_condition(ErrorKind::unknown);
    }
  }

  std::string message(int value) const override {
    switch (value) {
      case 2: return "RuntimeError";
      case 100: return "ValueError";
      case 101: return "DisconnectError";
      case 102: return "KeyError";
      default:
        if (value >= 0 && value <= 9) {
          return reuseMessageOf(static_cast<ErrorKind>(value));
        }
        return "Unknown";
    }
  }
};

// Constant-initialised and never destroyed: error codes made or printed on a worker thread during
// process exit still find their category.
constinit utils::NeverDestroyed<PythonCapnpErrorCategory> singlePythonCapnpErrorCategory;

}  // namespace

boost::system::error_code make_error_code(PythonCapnpErrc code) noexcept {
  return {static_cast<int>(code), singlePythonCapnpErrorCategory.value};
}

PythonCapnpErrc getPythonCapnpErrc(const kj::Exception& exception) noexcept {
  switch (exception.getType()) {
    case kj::Exception::Type::FAILED: return PythonCapnpErrc::BadRequest;
    case kj::Exception::Type::OVERLOADED: return PythonCapnpErrc::Overwhelmed;
    case kj::Exception::Type::DISCONNECTED: return PythonCapnpErrc::DisconnectError;
    case kj::Exception::Type::UNIMPLEMENTED: return PythonCapnpErrc::Unimplemented;
    default: return PythonCapnpErrc::Internal;
  }
}

}  // namespace vornak::python
