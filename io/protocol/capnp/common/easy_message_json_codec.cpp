#include "io/protocol/capnp/common/easy_message_json_codec.h"

#include "core/api_error_messages.h"
#include "core/exception.h"
#include "core/string_view_conv.h"

#include <cmath>
#include <cstdint>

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

// The low 8 bits of `number` truncated toward zero. fmod is exact for every finite double, so values
// beyond the 32-bit range follow the same rule instead of overflowing an integer conversion.
uint8_t lowByteTowardZero(double number) {
  if (!std::isfinite(number)) {
    throwError(QN_ERROR_GENERAL, "DataHexHandler: invalid JSON; number out of range for hex data");
  }
  double low = std::fmod(std::trunc(number), 256.0);
  return static_cast<uint8_t>(low < 0 ? low + 256.0 : low);
}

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
          throwError(QN_ERROR_GENERAL, "DataHexHandler: invalid JSON; expected number for hex data; got {}",
                     static_cast<int>(elements[i].which()));
        }
        bytes[i] = lowByteTowardZero(elements[i].getNumber());
      }
      return orphan;
    }
    case capnp::json::Value::STRING: {
      auto text = input.getString();
      if (text.size() % 2 != 0) {
        throwError(QN_ERROR_GENERAL,
                   "DataHexHandler: invalid hex string; expected even number of characters");
      }
      auto orphan = orphanage.newOrphan<capnp::Data>(text.size() / 2);
      auto bytes = orphan.get();
      for (size_t i = 0; i < bytes.size(); ++i) {
        int high = hexDigitValue(text[2 * i]);
        int low = hexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
          throwError(QN_ERROR_GENERAL, "DataHexHandler: invalid hex string: invalid characters");
        }
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
      }
      return orphan;
    }
    default:
      throwError(QN_ERROR_GENERAL, "DataHexHandler: invalid JSON; expected string for hex data; got {}",
                 static_cast<int>(input.which()));
  }
  KJ_UNREACHABLE;  // throwError never returns, which the compiler cannot see through a constructor
}

EasyMessageJsonCodec::EasyMessageJsonCodec() {
  // Stateless, so one instance serves every codec on every thread.
  static DataHexHandler dataHexHandler;
  addTypeHandler(dataHexHandler);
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
