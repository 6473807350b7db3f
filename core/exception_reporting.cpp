/*
 * Turns a captured exception into text or an `Exception` by rethrowing it locally and letting the
 * handlers sort it by type. Handlers for derived types stand before those for their bases, so
 * reordering them changes the result. Text for standard exceptions first asks the function stored
 * in `foreignErrorText`, the one piece of shared state here. Text built inside a handler often
 * runs under `describeGuarded`, because a handler does not catch what a neighbouring handler of
 * the same `try` throws.
 */
#include "core/exception_reporting.h"

#include "core/file_utils.h"
#include "vornak/build_info.h"

#include <kj/exception.h>
#include <kj/string.h>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception_ptr.hpp>

#include <atomic>
#include <iostream>
#include <stdexcept>
#include <string_view>

namespace vornak {
namespace {

// Bounds the walk down a chain of nested exceptions, which a cycle would make endless.
constexpr int maxNestingDepth = 512;

// The file's path below the source tree; a file outside it keeps its full name. A name too short to
// resolve against the build folder (the empty name of a throw site that holds no data) is shown as
// recorded: describing an exception must not fail with an error of its own.
std::string sourceNameBelowRoot(const char* file) {
  std::string name;
  try {
    name = makeCanonicalSourceFileName(file);
  } catch (const std::out_of_range&) {
    return file;
  }
  const std::string_view root = build::sourceRoot;
  // The size test comes first so that `name[root.size()]` is within the name. The slash test keeps
  // sibling folders apart: with root "/src/app", "/src/app/core/a.cpp" becomes "core/a.cpp", while
  // "/src/application/a.cpp" stays whole.
  if (name.size() > root.size() && name.compare(0, root.size(), root) == 0 && name[root.size()] == '/') {
    name.erase(0, root.size() + 1);
  }
  return name;
}

// Set once by the layer above as it starts (`setForeignErrorText`); read on any thread.
std::atomic<ForeignErrorText> foreignErrorText{nullptr};

std::optional<std::string> foreignTextOf(const std::exception& error) noexcept {
  // Loaded once, so the null test and the call use the same pointer even if another thread
  // replaces it in between. The acquire pairs with the release in `setForeignErrorText`.
  const auto text = foreignErrorText.load(std::memory_order_acquire);
  return text != nullptr ? text(error) : std::nullopt;
}

std::string whatOf(const std::exception& error) {
  auto text = foreignTextOf(error);
  return text ? std::move(*text) : std::string(error.what());
}

std::string describeInnermost(const boost::exception_ptr& error) {
  try {
    boost::rethrow_exception(error);
  } catch (const Exception& e) {
    std::string text = e.what();
    const auto* file = boost::get_error_info<boost::throw_file>(e);
    const auto* line = boost::get_error_info<boost::throw_line>(e);
    if (file != nullptr && *file != nullptr && line != nullptr && *line != -1) {
      text += fmt::format("\nSource: {}:{}", sourceNameBelowRoot(*file), *line);
    }
    return text;
  } catch (const std::exception& e) {
    return whatOf(e);
  } catch (...) {
    return "<unknown exception type>";
  }
}

// Runs `describe` and turns a failure, such as exhausted memory, into an empty string, so that
// describing one exception never raises another.
template <typename Describe>
std::string describeGuarded(Describe&& describe) noexcept {
  try {
    return describe();
  } catch (...) {
    return {};
  }
}

}  // namespace

void setForeignErrorText(ForeignErrorText text) noexcept {
  foreignErrorText.store(text, std::memory_order_release);
}

Exception toException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    // Returning by value cuts a subclass down to `Exception`. This handler must precede the one
    // for `std::exception`, which would also match and lose the code.
    return e;
  } catch (const kj::Exception& e) {
    return Exception(kj::make_error_code(e.getType()),
                     fmt::format("Unexpected exception occurred: {}", e.getDescription().cStr()));
  } catch (const std::exception& e) {
    return Exception(fmt::format("std::exception occurred: {}", whatOf(e)));
  } catch (...) {
    return Exception("Unexpected exception occurred.");
  }
}

std::string diagnosticInfo(const Exception& error) {
  // The copy puts the outermost error into the same pointer type as the nested ones, so the loop
  // treats each level alike. For top, middle and innermost it moves twice, and the third pass
  // finds nothing nested and stops.
  auto current = boost::copy_exception(error);
  for (int moves = 0; moves < maxNestingDepth; ++moves) {
    const boost::exception_ptr* nested = nullptr;
    try {
      boost::rethrow_exception(current);
    } catch (const boost::exception& e) {
      nested = boost::get_error_info<boost::errinfo_nested_exception>(e);
    } catch (...) {
    }
    // `nested` points into data that the exception in `current` keeps alive, so it is tested and
    // copied before `current` lets go of that exception.
    if (nested == nullptr || !*nested) {
      break;
    }
    current = *nested;
  }
  return "Exception: " + describeInnermost(current);
}

std::string diagnosticInfo(std::exception_ptr error) {
  // Rethrowing a null pointer is undefined, so it is answered before the `try`.
  if (!error) {
    return {};
  }
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    return describeGuarded([&e] { return diagnosticInfo(e); });
  } catch (const kj::Exception& e) {
    return describeGuarded([&e] { return std::string(kj::str(e).cStr()); });
  } catch (const boost::exception& e) {
    // An exception that is both a Boost and a standard one ends here, without the foreign text
    // being asked for.
    return describeGuarded([&e] { return boost::diagnostic_information(e, true); });
  } catch (const std::exception& e) {
    return describeGuarded([&e] {
      auto text = foreignTextOf(e);
      return text ? std::move(*text) : boost::diagnostic_information(e, true);
    });
  } catch (...) {
    return {};
  }
}

std::string currentExceptionDiagnosticInfo() {
  // Outside a handler the current exception is null, which gives an empty text.
  return diagnosticInfo(std::current_exception());
}

std::string extractMessage(std::exception_ptr error) {
  if (!error) {
    return {};
  }
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    return describeGuarded([&e] { return std::string(e.what()); });
  } catch (const kj::Exception& e) {
    return describeGuarded([&e] { return std::string(e.getDescription().cStr()); });
  } catch (const boost::exception& e) {
    return describeGuarded([&e] { return boost::diagnostic_information(e, true); });
  } catch (const std::exception& e) {
    return describeGuarded([&e] { return whatOf(e); });
  } catch (...) {
    return {};
  }
}

std::string extractCurrentExceptionMessage() {
  return extractMessage(std::current_exception());
}

namespace detail {

void logExceptionToClog(std::exception_ptr error, const char* context, bool /*inDestructor*/) noexcept {
  if (!error) {
    return;
  }
  try {
    std::string line = "Exception caught";
    if (context != nullptr) {
      line += " in ";
      line += context;
    }
    line += ": ";
    // The inner `try` only sorts the exception by type. If building its text fails, the error
    // leaves the inner handlers and reaches the outer one, which drops the line. An `Exception` is
    // also a Boost exception and so takes the first handler.
    try {
      std::rethrow_exception(error);
    } catch (const boost::exception& e) {
      line += boost::diagnostic_information(e, true);
    } catch (const std::exception& e) {
      line += whatOf(e);
    } catch (...) {
      line += "Unknown exception.";
    }
    line += '\n';
    // One write, so that lines of concurrent callers interleave as whole lines where the stream
    // allows it.
    std::clog << line << std::flush;
  } catch (...) {
  }
}

}  // namespace detail

}  // namespace vornak
