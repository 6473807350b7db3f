#include "io/protocol/capnp/common/easy_message_json_codec.h"

#include "core/api_error_messages.h"
#include "core/exception.h"
#include "core/string_view_conv.h"
#include "core/utf8.h"

#include <capnp/message.h>
#include <fmt/format.h>
#include <kj/exception.h>
#include <kj/string.h>
#include <kj/vector.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace vornak {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The value of one hex digit of either case, or -1.
int hexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// JSON numbers are doubles, which hold every integer only up to 2^53 in magnitude.
constexpr double kLargestExactInteger = 9007199254740991.0;

[[noreturn]] void refuse(const std::string& message) {
  kj::throwFatalException(
      kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__, kj::heapString(message)));
}

// Cap'n Proto's parser takes a NUL for the end of the text, so that whatever follows one would be
// ignored, and it takes the control bytes inside a string as they are, which JSON does not allow
// (they are written escaped, as the encoder does). Both are refused here, before the parser reads
// the text: a NUL outside a string as the stray byte it is, a control byte inside a string by name.
void checkRawBytes(std::string_view json) {
  bool inString = false;
  bool escaped = false;
  for (size_t at = 0; at < json.size(); ++at) {
    const auto byte = static_cast<uint8_t>(json[at]);
    if (inString) {
      if (byte < 0x20) {
        refuse(fmt::format(
            "Raw control byte 0x{0:02x} inside a JSON string at offset {1}: control characters must be "
            "escaped (\\u00{0:02x}).",
            byte, at));
      }
      if (escaped) {
        escaped = false;
      } else if (byte == '\\') {
        escaped = true;
      } else if (byte == '"') {
        inString = false;
      }
    } else if (byte == 0) {
      refuse(
          fmt::format("Unexpected input in JSON message: a NUL byte at offset {}, outside any string.", at));
    } else if (byte == '"') {
      inString = true;
    }
  }
}

// A Data element: an integer from 0 to 255.
uint8_t byteOf(double number) {
  if (!(number >= 0 && number <= 255 && number == std::trunc(number))) {
    throwError(QN_ERROR_INVALID_ARGUMENT,
               "DataHexHandler: invalid JSON; expected integer from 0 to 255 for hex data; got {}", number);
  }
  return static_cast<uint8_t>(number);
}

// 64-bit integers: the codec writes them as strings and reads strings exactly. A JSON number is
// read only where the double it became cannot have rounded the integer it was written as.
template <typename T>
class ExactIntegerHandler final : public capnp::JsonCodec::Handler<T> {
 public:
  void encode(const capnp::JsonCodec& /*codec*/, T input, capnp::json::Value::Builder output) const override {
    output.setString(kj::str(input));
  }

  T decode(const capnp::JsonCodec& /*codec*/, capnp::json::Value::Reader input) const override {
    switch (input.which()) {
      case capnp::json::Value::NUMBER: {
        const double number = input.getNumber();
        if (number != std::trunc(number)) {
          refuse(fmt::format("JSON number {} is no integer", number));
        }
        if (std::fabs(number) > kLargestExactInteger) {
          refuse(
              "JSON number beyond 9007199254740991 in magnitude cannot be read exactly as a 64-bit "
              "integer; write it as a string");
        }
        if (number < 0 && std::is_unsigned_v<T>) {
          refuse(fmt::format("JSON number {} is out of range for an unsigned integer", number));
        }
        return static_cast<T>(number);
      }
      case capnp::json::Value::STRING: {
        const auto text = input.getString();
        if constexpr (std::is_unsigned_v<T>) {
          // strtoull skips leading blanks and then wraps a negative number around, while Cap'n
          // Proto refuses the minus sign only as the first byte: read from where strtoull starts.
          const auto* digits = std::find_if_not(
              text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
          return kj::StringPtr(digits, text.end() - digits).parseAs<T>();
        } else {
          return text.parseAs<T>();
        }
      }
      default:
        refuse("Expected integer value");
    }
  }
};

// Floating-point numbers: a JSON number that overflows the field's type is refused rather than
// stored as infinity. Infinities and NaN given as such ("Infinity", "NaN", null) stay allowed.
template <typename T>
class FloatRangeHandler final : public capnp::JsonCodec::Handler<T> {
 public:
  void encode(const capnp::JsonCodec& /*codec*/, T input, capnp::json::Value::Builder output) const override {
    // JSON has no literal for these, so they travel as strings.
    if (std::isnan(input)) {
      output.setString("NaN");
    } else if (std::isinf(input)) {
      output.setString(input > 0 ? "Infinity" : "-Infinity");
    } else {
      output.setNumber(input);
    }
  }

  T decode(const capnp::JsonCodec& /*codec*/, capnp::json::Value::Reader input) const override {
    switch (input.which()) {
      case capnp::json::Value::NULL_:
        return std::numeric_limits<T>::quiet_NaN();
      case capnp::json::Value::NUMBER:
        // The parser turns a number beyond the range of a double into infinity.
        return inRange(input.getNumber(), !std::isfinite(input.getNumber()));
      case capnp::json::Value::STRING: {
        const auto text = input.getString();
        const double number = text.parseAs<double>();
        // Infinity is spelled with an "i" ("Infinity", "inf"); any other infinite result overflowed.
        const bool spelled =
            std::any_of(text.begin(), text.end(), [](char c) { return c == 'i' || c == 'I'; });
        return inRange(number, std::isinf(number) && !spelled);
      }
      default:
        refuse("Expected float value");
    }
  }

 private:
  static T inRange(double number, bool overflowed) {
    const auto value = static_cast<T>(number);
    if (overflowed || (std::isinf(value) && std::isfinite(number))) {
      refuse(fmt::format("JSON number is out of range for {}", sizeof(T) == 4 ? "Float32" : "Float64"));
    }
    return value;
  }
};

// The parser turns every \u escape into UTF-8 on its own, so an escaped surrogate pair arrives as
// two encoded surrogates (0xED 0xA0-0xAF .. then 0xED 0xB0-0xBF ..). Those are joined into the
// character they stand for; a surrogate without its partner, or any other byte sequence that is no
// UTF-8, is refused.
class TextHandler final : public capnp::JsonCodec::Handler<capnp::Text> {
 public:
  void encode(const capnp::JsonCodec& /*codec*/, capnp::Text::Reader input,
              capnp::json::Value::Builder output) const override {
    output.setString(input);
  }

  capnp::Orphan<capnp::Text> decode(const capnp::JsonCodec& /*codec*/, capnp::json::Value::Reader input,
                                    capnp::Orphanage orphanage) const override {
    if (!input.isString()) {
      refuse("Expected text value");
    }
    const auto text = input.getString();
    std::string joined;
    joined.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
      if (const auto high = surrogateAt(text, i); high && *high < 0xDC00) {
        if (const auto low = surrogateAt(text, i + 3); low && *low >= 0xDC00) {
          utf8::append(joined, 0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00));
          i += 6;
          continue;
        }
      }
      joined += text[i++];
    }
    if (!utf8::isWellFormed(joined)) {
      refuse("JSON text is not valid UTF-8 (an unpaired \\u surrogate escape, or bytes that are no UTF-8)");
    }
    return orphanage.newOrphanCopy(capnp::Text::Reader(joined.data(), joined.size()));
  }

 private:
  // The surrogate encoded at `text[i]` (0xD800 to 0xDFFF), if there is one.
  static std::optional<char32_t> surrogateAt(kj::StringPtr text, size_t i) {
    if (i + 3 > text.size() || static_cast<uint8_t>(text[i]) != 0xED) {
      return std::nullopt;
    }
    const auto second = static_cast<uint8_t>(text[i + 1]);
    const auto third = static_cast<uint8_t>(text[i + 2]);
    if (second < 0xA0 || second > 0xBF || (third & 0xC0) != 0x80) {
      return std::nullopt;
    }
    return 0xD000 + ((second & 0x3F) << 6) + (third & 0x3F);
  }
};

// The text that the codec writes for a finite double: printf's "%.15g", or "%.17g" where 15 digits
// do not read back as the same double, without the "+" of a positive exponent ("1e300", "1e-05").
// The digits come from the shortest form that reads back, which matches "%.15g" whenever that form
// has at most 15 digits and the number is normal, and "%.17g" when it has 17; the other cases take
// the digits of "%.17g" exactly.
char* formatNumber(char* out, double value) {
  if (value == 0 || !std::isnormal(value)) {
    // Zero and subnormal numbers are rare: the codec's own formatting, as it is.
    const auto text = kj::str(value);
    return std::copy(text.begin(), text.end(), out);
  }
  char scientific[32];
  auto written =
      std::to_chars(std::begin(scientific), std::end(scientific), value, std::chars_format::scientific);
  const char* mark = std::find(scientific, written.ptr, 'e');
  // "-d.ddde-XX": the digits without sign and point, and the decimal exponent.
  auto digitsOf = [](const char* begin, const char* end, char* digits) {
    char* last = digits;
    for (const char* c = begin; c != end; ++c) {
      if (*c >= '0' && *c <= '9') {
        *last++ = *c;
      }
    }
    return last;
  };
  char digits[24];
  char* digitsEnd = digitsOf(scientific, mark, digits);
  int precision = digitsEnd - digits <= 15 ? 15 : 17;
  if (digitsEnd - digits == 16) {
    written =
        std::to_chars(std::begin(scientific), std::end(scientific), value, std::chars_format::scientific, 16);
    mark = std::find(scientific, written.ptr, 'e');
    digitsEnd = digitsOf(scientific, mark, digits);
  }
  while (digitsEnd - digits > 1 && digitsEnd[-1] == '0') {
    --digitsEnd;
  }
  int exponent = 0;
  std::from_chars(mark + (mark[1] == '+' ? 2 : 1), written.ptr, exponent);
  const int count = static_cast<int>(digitsEnd - digits);
  if (value < 0) {
    *out++ = '-';
  }
  if (exponent < -4 || exponent >= precision) {
    *out++ = digits[0];
    if (count > 1) {
      *out++ = '.';
      out = std::copy(digits + 1, digitsEnd, out);
    }
    *out++ = 'e';
    if (exponent < 0) {
      *out++ = '-';
      exponent = -exponent;
    }
    if (exponent < 10) {
      *out++ = '0';
    }
    return std::to_chars(out, out + 4, exponent).ptr;
  }
  if (exponent < 0) {
    *out++ = '0';
    *out++ = '.';
    out = std::fill_n(out, -exponent - 1, '0');
    return std::copy(digits, digitsEnd, out);
  }
  const int whole = exponent + 1;
  if (count <= whole) {
    out = std::copy(digits, digitsEnd, out);
    return std::fill_n(out, whole - count, '0');
  }
  out = std::copy(digits, digits + whole, out);
  *out++ = '.';
  return std::copy(digits + whole, digitsEnd, out);
}

// Lists of floating-point numbers written as one piece of raw JSON text instead of one JSON value per
// element, which is what makes long numeric lists slow to encode. The text is exactly what the
// element handler above gives. Only for encoding compact text: the raw value has no pretty form,
// and a codec that decodes never has this handler.
class FloatListHandler final : public capnp::JsonCodec::Handler<capnp::DynamicList> {
 public:
  void encode(const capnp::JsonCodec& /*codec*/, capnp::DynamicList::Reader input,
              capnp::json::Value::Builder output) const override {
    if (input.getSchema().whichElementType() == capnp::schema::Type::FLOAT64) {
      write<double>(input.as<capnp::List<double>>(), output);
    } else {
      write<float>(input.as<capnp::List<float>>(), output);
    }
  }

  capnp::Orphan<capnp::DynamicList> decode(const capnp::JsonCodec& /*codec*/,
                                           capnp::json::Value::Reader /*input*/,
                                           capnp::Orphanage /*orphanage*/) const override {
    KJ_FAIL_REQUIRE("a list of floating-point numbers is decoded element by element");
  }

 private:
  template <typename T>
  static void write(typename capnp::List<T>::Reader list, capnp::json::Value::Builder output) {
    // Longest element: "-1.2345678901234567e-308" or "\"-Infinity\"", plus a comma.
    constexpr size_t longest = 25;
    auto text = kj::heapArray<char>(list.size() * longest + 3);
    char* out = text.begin();
    *out++ = '[';
    for (uint32_t i = 0; i < list.size(); ++i) {
      if (i > 0) {
        *out++ = ',';
      }
      const double value = list[i];
      if (std::isnan(value)) {
        out = std::copy_n("\"NaN\"", 5, out);
      } else if (std::isinf(value)) {
        out = value > 0 ? std::copy_n("\"Infinity\"", 10, out) : std::copy_n("\"-Infinity\"", 11, out);
      } else {
        out = formatNumber(out, value);
      }
    }
    *out++ = ']';
    *out = '\0';
    output.setRaw(capnp::Text::Reader(text.begin(), out - text.begin()));
  }
};

// ---- Decoding ----

// The longest chain of groups nested in `schema`. The structs that its fields lead to, through lists
// too, and that `seen` does not hold yet are added to `seen` and to `pending`.
unsigned groupChainOf(capnp::StructSchema schema, std::vector<capnp::StructSchema>& pending,
                      std::unordered_set<uint64_t>& seen) {
  unsigned deepest = 0;
  for (const auto field : schema.getFields()) {
    if (field.getProto().isGroup()) {
      // Recurses as deep as groups nest, which schemas bound (the schema loader refuses a group
      // that contains itself and groups nested more than 64 deep).
      deepest = std::max(deepest, groupChainOf(field.getType().asStruct(), pending, seen) + 1);
      continue;
    }
    auto type = field.getType();
    while (type.isList()) {
      type = type.asList().getElementType();
    }
    if (type.isStruct() && seen.insert(type.asStruct().getProto().getId()).second) {
      pending.push_back(type.asStruct());
    }
  }
  return deepest;
}

// The longest chain of groups nested in one struct, among `root` and the structs that its values
// reach, each walked once.
unsigned deepestGroupChain(capnp::StructSchema root) {
  std::vector<capnp::StructSchema> pending{root};
  std::unordered_set<uint64_t> seen{root.getProto().getId()};
  unsigned deepest = 0;
  while (!pending.empty()) {
    const auto schema = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, groupChainOf(schema, pending, seen));
  }
  return deepest;
}

// Cap'n Proto's mapping of JSON values to a struct, written straight into the struct. Cap'n Proto's
// own decoder makes a group apart and adopts it into its struct, which moves the group's content
// field by field and every group nested in it twice over: time exponential in how deep groups nest.
// Objects and arrays are walked with a stack of their own, so that the decoder takes no call stack
// per level; values that are neither structs nor lists go through the codec, with its handlers.
class StructDecoder {
 public:
  StructDecoder(const capnp::JsonCodec& codec, capnp::Orphanage orphanage, unsigned nestingLimit)
      : codec(codec), orphanage(orphanage), nestingLimit(nestingLimit) {}

  // Decodes `input` into `root`, the root struct of its message (level 1).
  void decode(capnp::json::Value::Reader input, capnp::DynamicStruct::Builder root) {
    openObject(input, root, 1);
    while (!open.empty()) {
      auto& container = open.back();
      if (container.next == container.size()) {
        open.pop_back();
      } else if (container.isObject) {
        // The arguments are copies: opening a container may move the one `container` refers to.
        const auto member = container.members[container.next++];
        KJ_IF_MAYBE (field, container.object.getSchema().findFieldByName(member.getName())) {
          decodeField(*field, member.getValue(), container.object, container.level);
        }
      } else {
        const auto index = container.next++;
        decodeElement(container.elements[index], container.list, index, container.level);
      }
    }
  }

 private:
  // An object or an array being decoded into the struct or list at `level` of the message.
  struct Container {
    capnp::List<capnp::json::Value::Field>::Reader members;
    capnp::DynamicStruct::Builder object;
    capnp::List<capnp::json::Value>::Reader elements;
    capnp::DynamicList::Builder list;
    bool isObject = false;
    unsigned level = 0;
    uint32_t next = 0;

    uint32_t size() const { return isObject ? members.size() : elements.size(); }
  };

  void openObject(capnp::json::Value::Reader input, capnp::DynamicStruct::Builder object, unsigned level) {
    KJ_REQUIRE(input.isObject(), "Expected object value");
    Container container;
    container.isObject = true;
    container.members = input.getObject();
    container.object = object;
    container.level = level;
    open.push_back(container);
  }

  // `list`, of the size of `elements`, lies at `level`. An empty one has nothing to decode.
  void openArray(capnp::List<capnp::json::Value>::Reader elements, capnp::DynamicList::Builder list,
                 unsigned level) {
    if (elements.size() > 0) {
      Container container;
      container.elements = elements;
      container.list = list;
      container.level = level;
      open.push_back(container);
    }
  }

  void decodeField(capnp::StructSchema::Field field, capnp::json::Value::Reader input,
                   capnp::DynamicStruct::Builder output, unsigned level) {
    const auto type = field.getType();
    if (input.isNull() && isPointerUnionMember(field)) {
      output.clear(field);
    } else if (field.getProto().isGroup()) {
      openObject(input, output.init(field).as<capnp::DynamicStruct>(), level);
    } else if (type.isStruct()) {
      enter(level + 1);
      openObject(input, output.init(field).as<capnp::DynamicStruct>(), level + 1);
    } else if (type.isList()) {
      KJ_REQUIRE(input.isArray(), "Expected list value");
      enter(level + 1);
      const auto elements = input.getArray();
      openArray(elements, output.init(field, elements.size()).as<capnp::DynamicList>(), level + 1);
    } else {
      output.adopt(field, decodeValue(input, type));
    }
  }

  // Whether `field` is a member of a union that a pointer holds (a struct, list, text, data or
  // capability). The encoder writes such a member when it is active even if its pointer is null, as
  // null; clearing it makes it the active member again.
  static bool isPointerUnionMember(capnp::StructSchema::Field field) {
    if (field.getProto().getDiscriminantValue() == capnp::schema::Field::NO_DISCRIMINANT ||
        field.getProto().isGroup()) {
      return false;
    }
    const auto type = field.getType();
    return type.isStruct() || type.isList() || type.isText() || type.isData() || type.isInterface() ||
           type.isAnyPointer();
  }

  // Element `index` of `output`, a list at `level`.
  void decodeElement(capnp::json::Value::Reader input, capnp::DynamicList::Builder output, uint32_t index,
                     unsigned level) {
    const auto type = output.getSchema().getElementType();
    if (type.isStruct()) {
      enter(level + 1);
      openObject(input, output[index].as<capnp::DynamicStruct>(), level + 1);
    } else if (type.isList()) {
      KJ_REQUIRE(input.isArray(), "Expected list value");
      const auto elements = input.getArray();
      // An element never set reads as an empty list, and is written so; beyond the limit, where a
      // list cannot lie, it is left unset, which reads the same.
      if (elements.size() == 0 && level + 1 > nestingLimit) {
        return;
      }
      enter(level + 1);
      openArray(elements, output.init(index, elements.size()).as<capnp::DynamicList>(), level + 1);
    } else {
      output.adopt(index, decodeValue(input, type));
    }
  }

  // A value that is neither struct nor list. The encoder writes an enum value that names no
  // enumerant as its number, which Cap'n Proto's decoder does not take.
  capnp::Orphan<capnp::DynamicValue> decodeValue(capnp::json::Value::Reader input, capnp::Type type) const {
    if (type.isEnum() && input.isNumber()) {
      const double number = input.getNumber();
      if (!(number >= 0 && number <= std::numeric_limits<uint16_t>::max() && number == std::trunc(number))) {
        refuse(fmt::format("JSON number {} is no enum value (an integer from 0 to 65535)", number));
      }
      return capnp::DynamicEnum(type.asEnum(), static_cast<uint16_t>(number));
    }
    return codec.decode(input, type, orphanage);
  }

  void enter(unsigned level) const {
    if (level > nestingLimit) {
      refuse(fmt::format("JSON values nest deeper than {} struct or list levels", nestingLimit));
    }
  }

  const capnp::JsonCodec& codec;
  capnp::Orphanage orphanage;
  unsigned nestingLimit;
  // The objects and arrays entered and not yet done, innermost last.
  std::vector<Container> open;
};

}  // namespace

void DataHexHandler::encode(const capnp::JsonCodec& /*codec*/, capnp::Data::Reader input,
                            capnp::json::Value::Builder output) const {
  auto text = output.initString(input.size() * 2);
  for (size_t i = 0; i < input.size(); ++i) {
    text[2 * i] = kHexDigits[input[i] >> 4];
    text[2 * i + 1] = kHexDigits[input[i] & 0x0f];
  }
}

capnp::Orphan<capnp::Data> DataHexHandler::decode(const capnp::JsonCodec& /*codec*/,
                                                  capnp::json::Value::Reader input,
                                                  capnp::Orphanage orphanage) const {
  switch (input.which()) {
    case capnp::json::Value::ARRAY: {
      auto elements = input.getArray();
      auto orphan = orphanage.newOrphan<capnp::Data>(elements.size());
      auto bytes = orphan.get();
      for (uint32_t i = 0; i < elements.size(); ++i) {
        if (!elements[i].isNumber()) {
          throwError(QN_ERROR_INVALID_ARGUMENT,
                     "DataHexHandler: invalid JSON; expected number for hex data; got {}",
                     static_cast<int>(elements[i].which()));
        }
        bytes[i] = byteOf(elements[i].getNumber());
      }
      return orphan;
    }
    case capnp::json::Value::STRING: {
      auto text = input.getString();
      if (text.size() % 2 != 0) {
        throwError(QN_ERROR_INVALID_ARGUMENT,
                   "DataHexHandler: invalid hex string; expected even number of characters");
      }
      auto orphan = orphanage.newOrphan<capnp::Data>(text.size() / 2);
      auto bytes = orphan.get();
      for (size_t i = 0; i < bytes.size(); ++i) {
        int high = hexDigitValue(text[2 * i]);
        int low = hexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
          throwError(QN_ERROR_INVALID_ARGUMENT, "DataHexHandler: invalid hex string: invalid characters");
        }
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
      }
      return orphan;
    }
    default:
      throwError(QN_ERROR_INVALID_ARGUMENT,
                 "DataHexHandler: invalid JSON; expected string for hex data; got {}",
                 static_cast<int>(input.which()));
  }
  KJ_UNREACHABLE;  // throwError never returns, which the compiler cannot see through a constructor
}

EasyMessageJsonCodec::EasyMessageJsonCodec() {
  // Stateless, so one instance of each serves every codec on every thread.
  static DataHexHandler dataHexHandler;
  static TextHandler textHandler;
  static ExactIntegerHandler<int64_t> int64Handler;
  static ExactIntegerHandler<uint64_t> uint64Handler;
  static FloatRangeHandler<float> float32Handler;
  static FloatRangeHandler<double> float64Handler;
  addTypeHandler(dataHexHandler);
  addTypeHandler(textHandler);
  addTypeHandler(int64Handler);
  addTypeHandler(uint64Handler);
  addTypeHandler(float32Handler);
  addTypeHandler(float64Handler);
}

template <typename Reader>
std::string toJson(Reader value, bool pretty) {
  EasyMessageJsonCodec codec;
  codec.setPrettyPrint(pretty);
  if (!pretty) {
    static FloatListHandler floatListHandler;
    codec.addTypeHandler(capnp::ListSchema::of(capnp::schema::Type::FLOAT64), floatListHandler);
    codec.addTypeHandler(capnp::ListSchema::of(capnp::schema::Type::FLOAT32), floatListHandler);
  }
  auto text = codec.encode(capnp::DynamicValue::Reader(value), value.getSchema());
  return static_cast<std::string>(StringViewConv<StringTermination::nullTerminated>(text));
}

template std::string toJson(capnp::DynamicStruct::Reader value, bool pretty);
template std::string toJson(capnp::DynamicList::Reader value, bool pretty);

capnp::Orphan<capnp::DynamicStruct> fromJson(std::string_view json, capnp::StructSchema schema,
                                             capnp::Orphanage orphanage, unsigned nestingLimit) {
  checkRawBytes(json);
  EasyMessageJsonCodec codec;
  codec.setMaxNestingDepth(size_t{nestingLimit} * (deepestGroupChain(schema) + 1) + 1);
  capnp::MallocMessageBuilder parsed;
  auto text = parsed.initRoot<capnp::json::Value>();
  codec.decodeRaw(StringViewConv<StringTermination::notNullTerminated>(json), text);
  auto root = orphanage.newOrphan(schema);
  StructDecoder(codec, orphanage, nestingLimit).decode(text.asReader(), root.get());
  return root;
}

}  // namespace vornak
