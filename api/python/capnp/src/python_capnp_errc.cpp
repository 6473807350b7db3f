#include "api/python/capnp/src/python_capnp_errc.h"

#include "core/error_kind.h"
#include "core/never_destroyed.h"
#include "core/peer_text.h"
#include "vornak/utils/kj/peer_bounded_message_stream.h"

#include <capnp/common.h>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vornak::python {
namespace {

std::string_view descriptionOf(const kj::Exception& exception) noexcept {
  return {exception.getDescription().cStr(), exception.getDescription().size()};
}

// Cap'n Proto's message builder reports a segment that it cannot allocate as this call, with the
// segment's size in words as its argument.
constexpr std::string_view segmentAllocation = "calloc(size, sizeof(word)): ";
constexpr std::string_view segmentSize = "; size = ";

// The RPC system's mark on an exception that came in a Return.
constexpr std::string_view remote = "remote exception: ";

// The reason of the Return that this process's connection made in place of an answer that it could
// not allocate, as the RPC system hands it to the caller.
bool isUnallocatedAnswer(std::string_view description) noexcept {
  constexpr kj::StringPtr reason = kj_asio::PeerBoundedMessageStream::unallocatedAnswer;
  return description.starts_with(remote) &&
         description.substr(remote.size()).starts_with(std::string_view(reason.cStr(), reason.size()));
}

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
      case 4:
      case 103: return make_error_condition(ErrorKind::overwhelmed);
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
      case 103: return "MemoryError";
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

bool isOutOfMemory(const kj::Exception& exception) noexcept {
  const std::string_view description = descriptionOf(exception);
  if (exception.getType() != kj::Exception::Type::OVERLOADED) {
    return false;
  }
  if (description.starts_with(remote)) {
    return isUnallocatedAnswer(description);
  }
  // KJ writes a failed call as the call, ": ", the system's text for the error (the same text in
  // the same locale as here), then "; <name> = <value>" for each argument.
  std::array<char, 256> buffer{};
  const std::string_view reason = strerror_r(ENOMEM, buffer.data(), buffer.size());
  for (auto at = description.find(reason); at != std::string_view::npos;
       at = description.find(reason, at + 1)) {
    const auto end = at + reason.size();
    if (at >= 2 && description.substr(at - 2, 2) == ": " &&
        (end == description.size() || description[end] == ';')) {
      return true;
    }
  }
  return false;
}

PythonCapnpErrc getPythonCapnpErrc(const kj::Exception& exception) noexcept {
  if (isOutOfMemory(exception)) {
    return PythonCapnpErrc::MemoryError;
  }
  switch (exception.getType()) {
    case kj::Exception::Type::FAILED: return PythonCapnpErrc::BadRequest;
    case kj::Exception::Type::OVERLOADED: return PythonCapnpErrc::Overwhelmed;
    case kj::Exception::Type::DISCONNECTED: return PythonCapnpErrc::DisconnectError;
    case kj::Exception::Type::UNIMPLEMENTED: return PythonCapnpErrc::Unimplemented;
    default: return PythonCapnpErrc::Internal;
  }
}

std::string quotedDescription(const kj::Exception& exception) {
  return escapeErrorText(descriptionOf(exception));
}

std::string describeForPython(const kj::Exception& exception) {
  if (!isOutOfMemory(exception)) {
    return quotedDescription(exception);
  }
  const std::string_view description = descriptionOf(exception);
  if (description.starts_with(remote)) {
    return std::string(description.substr(remote.size()));  // the reason names what was not allocated
  }
  const auto size = description.rfind(segmentSize);
  if (description.starts_with(segmentAllocation) && size != std::string_view::npos) {
    const auto digits = description.substr(size + segmentSize.size());
    uint64_t words = 0;
    const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), words);
    if (failure == std::errc() && end == digits.data() + digits.size()) {
      return fmt::format("Out of memory: a message segment of {} words ({} bytes) could not be allocated.",
                         words, words * sizeof(capnp::word));
    }
  }
  return fmt::format("Out of memory: {}.", quotedDescription(exception));
}

}  // namespace vornak::python
