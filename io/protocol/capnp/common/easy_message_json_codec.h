#pragma once

// The JSON mapping of the system's messages: Cap'n Proto's standard JSON mapping, except that Data
// is written as lower-case hexadecimal text rather than as an array of numbers.

#include <capnp/compat/json.h>
#include <capnp/dynamic.h>

#include <string>

namespace vornak {

// Encodes Data as a JSON string of two lower-case hex digits per byte, no separator or prefix.
// Decodes that form (either case) and also the standard array-of-numbers form. Stateless, so one
// instance serves every codec on every thread.
class DataHexHandler : public capnp::JsonCodec::Handler<capnp::Data> {
 public:
  void encode(const capnp::JsonCodec& codec, capnp::Data::Reader input,
              capnp::json::Value::Builder output) const override;

  // Throws `Exception` (code 0x8000, "DataHexHandler: ...") for anything but an array of numbers or a
  // string of an even number of hex digits; the partly filled Data is discarded with the orphan.
  // An array element is truncated toward zero and its low 8 bits kept (255.7 gives 0xff, 256 gives
  // 0x00, -1 gives 0xff), also beyond the 32-bit range; an infinite element is refused.
  capnp::Orphan<capnp::Data> decode(const capnp::JsonCodec& codec, capnp::json::Value::Reader input,
                                    capnp::Orphanage orphanage) const override;
};

// The codec of every JSON conversion of the system. Made per call; pretty printing is off unless the
// caller turns it on. Failures of decoding are the codec's own KJ exceptions, except for Data values,
// which fail as described at `DataHexHandler::decode`.
class EasyMessageJsonCodec : public capnp::JsonCodec {
 public:
  EasyMessageJsonCodec();
};

// `value` as JSON text through `EasyMessageJsonCodec`, encoded as a value of its own type.
template <typename Reader>
std::string toJson(Reader value, bool pretty);

extern template std::string toJson(capnp::DynamicStruct::Reader value, bool pretty);
extern template std::string toJson(capnp::DynamicList::Reader value, bool pretty);

}  // namespace vornak
