#pragma once

// A self-contained Cap'n Proto message whose root struct type is known only at run time, with the
// conversions to and from JSON text and packed bytes.

#include <capnp/dynamic.h>
#include <capnp/message.h>

#include <memory>
#include <string>
#include <string_view>

namespace vornak {

template <typename T>
class EasyMessage;

// One message builder, the schema of its root struct and an owner that keeps that schema's storage
// alive (the Python layer passes the shared owner of the schema loader the schema came from).
//
// Not synchronised: one thread at a time. Movable, not copyable; share it through a
// `std::shared_ptr`. Destruction releases the builder first and the keep-alive owner after it, so
// the schema outlives every use of the message.
//
// The root is always read and written as a struct of the stored schema, never of a type found in
// the message. A message made from a schema alone has no root until the first access, which creates
// it with every field at its default.
template <>
class EasyMessage<capnp::DynamicStruct> {
 public:
  // Every builder made here starts with a first segment of this many words, so typical values need
  // one allocation; later segments grow as the library decides.
  static constexpr unsigned firstSegmentWords = 1024;

  // An empty message for `schema`.
  EasyMessage(capnp::StructSchema schema, std::shared_ptr<void> keepAlive);
  // Takes `builder` over unchanged; its root, if any, must be a struct of `schema`.
  EasyMessage(std::unique_ptr<capnp::MallocMessageBuilder> builder, capnp::StructSchema schema,
              std::shared_ptr<void> keepAlive);

  EasyMessage(EasyMessage&&) noexcept = default;
  EasyMessage& operator=(EasyMessage&& other) noexcept;
  EasyMessage(const EasyMessage&) = delete;
  EasyMessage& operator=(const EasyMessage&) = delete;
  ~EasyMessage() = default;

  // A message whose root is decoded from `json` by an `EasyMessageJsonCodec`. The codec's errors
  // (KJ exceptions; `Exception` for a bad Data value) propagate and no message is made.
  static EasyMessage fromJson(std::string_view json, capnp::StructSchema schema,
                              std::shared_ptr<void> keepAlive);
  // A message whose root is a deep copy of the root of the one packed message in `bytes`, read as
  // `schema` with the library's default reader limits (8 Mi words, nesting 64). `bytes` is only read
  // during the call. Truncated or malformed input fails with the library's KJ exception.
  static EasyMessage fromPackedCapnp(std::string_view bytes, capnp::StructSchema schema,
                                     std::shared_ptr<void> keepAlive);
  // A message whose root is a deep copy of `root`, typed with `root`'s own schema.
  static EasyMessage fromReader(const capnp::DynamicStruct::Reader& root, std::shared_ptr<void> keepAlive);

  // The root; valid while this message lives and its root is not replaced. The first access of a
  // message without a root creates it, so these are not safe to call from two threads at once.
  capnp::DynamicStruct::Reader getReader() const;
  capnp::DynamicStruct::Builder getBuilder();

  // The root as JSON text through `toJson`.
  std::string toJson(bool pretty) const;
  // The whole message in the packed encoding, segment table first. A message without a root gets
  // one first (all defaults), like on any other access.
  std::string toPackedCapnp() const;

  // Replaces the root by a deep copy of `root`, which should be a struct of the stored schema.
  void setRoot(capnp::DynamicStruct::Reader root);

  // The owner of the schema's storage, for what must keep the schema alive without the message.
  const std::shared_ptr<void>& keepAlive() const noexcept { return keepAlive_; }

 private:
  // Declared first so that it is destroyed last.
  std::shared_ptr<void> keepAlive_;
  std::unique_ptr<capnp::MallocMessageBuilder> builder_;
  capnp::StructSchema schema_;
};

}  // namespace vornak
