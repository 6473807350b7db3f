#include "api/python/capnp/src/value_limits.h"

#include "api/python/capnp/src/python_capnp_errc.h"
#include "core/exception.h"
#include "core/utf8.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vornak::python {
namespace {

using capnp::schema::Type;

// The level of what the conversion running on this thread writes into now.
thread_local unsigned conversionLevel = 0;
// The levels that all conversions running on this thread have entered.
thread_local unsigned enteredLevels = 0;

[[noreturn]] void raiseTooDeep(std::string_view what) {
  throwError(PythonCapnpErrc::BadRequest,
             "Unable to convert {}: values nest deeper than {} struct or list levels.", what,
             maxNestingDepth);
  __builtin_unreachable();  // throwError never returns; clang cannot see it through the constructor
}

bool isLeafType(Type::Which type) {
  return type != Type::TEXT && type != Type::STRUCT && type != Type::LIST;
}

// Walks a value depth first, keeping the path of the field it is in for the error messages; the
// path becomes text only for a message.
class EncodableCheck {
 public:
  void visit(capnp::DynamicValue::Reader value, unsigned level) {
    switch (value.getType()) {
      case capnp::DynamicValue::TEXT:
        checkText(value.as<capnp::Text>());
        return;
      case capnp::DynamicValue::STRUCT:
        enter(level);
        visitStruct(value.as<capnp::DynamicStruct>(), level);
        return;
      case capnp::DynamicValue::LIST: {
        // An element of a list of lists that was never set reads as an empty list, and the reader
        // counts no level for it; an empty list leads nowhere deeper either way.
        const auto list = value.as<capnp::DynamicList>();
        if (list.size() > 0) {
          enter(level);
          visitList(list, level);
        }
        return;
      }
      default:
        return;
    }
  }

 private:
  void enter(unsigned level) const {
    if (level > maxNestingDepth) {
      raiseTooDeep("the value to text");
    }
  }

  void checkText(capnp::Text::Reader text) const {
    if (const auto offset = invalidUtf8Offset({text.begin(), text.size()})) {
      raiseInvalidText(placeText("The text"), *offset);
    }
  }

  // A capability has no text form, and reading one to find that out would take a reference to it
  // on this thread: it is refused by its type before the encoder reads it.
  [[noreturn]] void raiseCapability() const {
    throwError(PythonCapnpErrc::BadRequest, "{} holds a capability, which has no text form.",
               placeText("The value"));
    __builtin_unreachable();  // throwError never returns; clang cannot see it through the constructor
  }

  // `Field "inners[2].label"`, `List element [3]`, or `whole` for the value itself.
  std::string placeText(const char* whole) const {
    const auto where = pathText();
    return where.empty()          ? std::string(whole)
           : where.front() == '[' ? fmt::format("List element {}", where)
                                  : fmt::format("Field \"{}\"", where);
  }

  // "inners[2].label"
  std::string pathText() const {
    std::string text;
    for (const auto& step : path) {
      if (const auto* index = std::get_if<unsigned>(&step)) {
        text += fmt::format("[{}]", *index);
      } else {
        if (!text.empty()) {
          text += '.';
        }
        text += std::get<std::string_view>(step);
      }
    }
    return text;
  }

  void visitStruct(capnp::DynamicStruct::Reader value, unsigned level) {
    for (const auto field : value.getSchema().getNonUnionFields()) {
      visitField(value, field, level);
    }
    KJ_IF_MAYBE (member, value.which()) {
      visitField(value, *member, level);
    }
  }

  void visitField(capnp::DynamicStruct::Reader value, capnp::StructSchema::Field field, unsigned level) {
    const auto type = field.getType();
    if ((!type.isList() && !type.isInterface() && isLeafType(type.which())) ||
        !value.has(field, capnp::HasMode::NON_NULL)) {
      return;
    }
    const auto name = field.getProto().getName();
    path.emplace_back(std::string_view(name.begin(), name.size()));
    if (type.isInterface()) {
      raiseCapability();
    }
    visit(value.get(field), levelOf(field, level));
    path.pop_back();
  }

  void visitList(capnp::DynamicList::Reader list, unsigned level) {
    const auto elementType = list.getSchema().getElementType();
    if (elementType.isInterface() && list.size() != 0) {
      raiseCapability();
    }
    if (!elementType.isList() && isLeafType(elementType.which())) {
      return;
    }
    // The reader counts a struct element as one level below its list, as it does a list element.
    for (unsigned i = 0; i < list.size(); ++i) {
      path.emplace_back(i);
      visit(list[i], level + 1);
      path.pop_back();
    }
  }

  // Field names (views into the schema) and list indices, outermost first.
  std::vector<std::variant<std::string_view, unsigned>> path;
};

}  // namespace

void checkNestingLevel(unsigned level) {
  if (level > maxNestingDepth) {
    raiseTooDeep("python input");
  }
}

ConversionTarget::ConversionTarget(unsigned level) : outer(conversionLevel) {
  conversionLevel = level;
}

ConversionTarget::~ConversionTarget() {
  conversionLevel = outer;
}

ConversionLevel::ConversionLevel() {
  enter();
}

ConversionLevel::ConversionLevel(const capnp::StructSchema::Field& field) {
  if (levelOf(field, conversionLevel) > conversionLevel) {
    enter();
  }
}

void ConversionLevel::enter() {
  checkNestingLevel(conversionLevel + 1);
  if (enteredLevels >= maxNestingDepth) {
    raiseTooDeep("python input");
  }
  ++conversionLevel;
  ++enteredLevels;
  levels = 1;
}

ConversionLevel::~ConversionLevel() {
  conversionLevel -= levels;
  enteredLevels -= levels;
}

std::optional<std::size_t> invalidUtf8Offset(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!utf8::decode(text, pos)) {
      return pos;
    }
  }
  return std::nullopt;
}

void raiseInvalidText(std::string_view where, std::size_t offset) {
  throwError(PythonCapnpErrc::BadRequest, "{} is not valid UTF-8 text (invalid byte at offset {}).", where,
             offset);
  __builtin_unreachable();  // throwError never returns; clang cannot see it through the constructor
}

void checkEncodable(capnp::DynamicValue::Reader value) {
  EncodableCheck().visit(value, 1);
}

void releaseNestedViews(std::vector<pybind11::object> views) {
  thread_local std::vector<pybind11::object> pending;
  thread_local bool releasing = false;
  for (auto& view : views) {
    pending.push_back(std::move(view));
  }
  if (releasing) {
    return;
  }
  releasing = true;
  while (!pending.empty()) {
    // Dropped at the end of the iteration; whatever it holds joins `pending`.
    const auto view = std::move(pending.back());
    pending.pop_back();
  }
  releasing = false;
}

}  // namespace vornak::python
