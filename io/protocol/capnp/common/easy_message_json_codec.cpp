#include "io/protocol/capnp/common/easy_message_json_codec.h"

#include "core/api_error_messages.h"
#include "core/exception.h"
#include "core/string_view_conv.h"
#include "core/utf8.h"

#include <fmt/format.h>
#include <kj/exception.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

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
      case capnp::json::Value::STRING:
        return input.getString().parseAs<T>();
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
  auto text = codec.encode(capnp::DynamicValue::Reader(value), value.getSchema());
  return static_cast<std::string>(StringViewConv<StringTermination::nullTerminated>(text));
}

template std::string toJson(capnp::DynamicStruct::Reader value, bool pretty);
template std::string toJson(capnp::DynamicList::Reader value, bool pretty);

}  // namespace vornak
