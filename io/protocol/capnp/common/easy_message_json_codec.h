#pragma once

// The JSON mapping of the system's messages: Cap'n Proto's standard JSON mapping, except that Data
// is written as lower-case hexadecimal text rather than as an array of numbers.

#include <capnp/compat/json.h>
#include <capnp/dynamic.h>

#include <string>
#include <string_view>

namespace vornak {

// Encodes Data as a JSON string of two lower-case hex digits per byte, no separator or prefix.
// Decodes that form (either case) and also the standard array-of-numbers form, one integer from 0
// to 255 per byte. Stateless, so one instance serves every codec on every thread.
class DataHexHandler : public capnp::JsonCodec::Handler<capnp::Data> {
 public:
  void encode(const capnp::JsonCodec& codec, capnp::Data::Reader input,
              capnp::json::Value::Builder output) const override;

  // Throws `Exception` (code 0x801F, invalid argument: "DataHexHandler: ...") for anything but an
  // array of integers from 0 to 255 or a string of an even number of hex digits; the partly filled
  // Data is discarded with the orphan.
  capnp::Orphan<capnp::Data> decode(const capnp::JsonCodec& codec, capnp::json::Value::Reader input,
                                    capnp::Orphanage orphanage) const override;
};

// The codec of every JSON conversion of the system. Made per call; pretty printing is off unless the
// caller turns it on. Decoding changes no value silently, beyond what Cap'n Proto's mapping refuses:
// - a JSON number for an Int64 or UInt64 is read only up to 9007199254740991 in magnitude, where a
//   double still holds every integer; larger ones must come as strings (as the codec writes them);
// - a string for a UInt64 is read from its first non-blank byte, so that a negative number is
//   refused whatever blanks lead it, not wrapped around;
// - a JSON number beyond the range of a Float32 or Float64 is refused instead of becoming infinity
//   (infinities and NaN given as "Infinity", "-Infinity", "NaN" or null are read);
// - text must be UTF-8: an escaped surrogate pair becomes its character, and an unpaired surrogate
//   escape is refused.
// Failures of decoding are KJ `FAILED` exceptions, except for Data values, which fail as described
// at `DataHexHandler::decode`.
class EasyMessageJsonCodec : public capnp::JsonCodec {
 public:
  EasyMessageJsonCodec();
};

// `value` as JSON text through `EasyMessageJsonCodec`, encoded as a value of its own type.
template <typename Reader>
std::string toJson(Reader value, bool pretty);

extern template std::string toJson(capnp::DynamicStruct::Reader value, bool pretty);
extern template std::string toJson(capnp::DynamicList::Reader value, bool pretty);

// A struct of `schema` decoded from the JSON text `json` through `EasyMessageJsonCodec`, made in
// `orphanage`: what `toJson` writes of any message that a reader with the nesting limit
// `nestingLimit` accepts reads back. The decoded values are held to that limit as the reader counts
// it (the root struct is level 1; a struct or list behind a pointer, and a struct in a list, lie one
// level below what holds them; a group lies in its struct), and deeper ones are refused. The text
// itself may nest as deep as the text of such a message of the schema can, and is refused before
// it is decoded when it nests deeper: `nestingLimit` times one object or array for the level and
// one object for each group of the longest chain of groups nested in one struct that the schema
// reaches, and one array more for a Data value given as an array of numbers. The text is read whole:
// a NUL outside a string is refused as any other stray byte is (it does not end the text), and so is
// a raw control byte (0x00 to 0x1f) inside a string, which JSON writes escaped. Unknown members are
// ignored. As the encoder writes them, an enum value without a name is read from its number, and
// the active member of a union whose pointer is null from null. Failures are KJ `FAILED` exceptions (Data values fail as
// `DataHexHandler::decode` says). Cap'n Proto's parser recurses once per level of the text, which
// bounds the stack taken to that depth (about 340 bytes a level); the decoding itself keeps its
// place in memory of its own. Any thread.
capnp::Orphan<capnp::DynamicStruct> fromJson(std::string_view json, capnp::StructSchema schema,
                                             capnp::Orphanage orphanage, unsigned nestingLimit);

}  // namespace vornak
