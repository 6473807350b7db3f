#pragma once

// A self-contained Cap'n Proto message whose root struct type is known only at run time, with the
// conversions to and from JSON text and packed bytes.

#include <capnp/dynamic.h>
#include <capnp/message.h>
#include <kj/array.h>
#include <kj/function.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vornak {

template <typename T>
class EasyMessage;

// One message, the schema of its root struct and an owner that keeps that schema's storage alive
// (the Python layer passes the shared owner of the schema loader the schema came from).
//
// A message read from packed bytes starts read-only: it keeps the unpacked words and reads them
// through a Cap'n Proto reader, which checks every bound, so a damaged or hostile message costs no
// copy until it is written. The first `getBuilder` makes it writable: a deep copy into a builder,
// checked with the reader limits of every message from outside, so such input never reaches a
// builder (builders check no bounds). The unpacked words stay until the message goes, since readers
// taken before still point into them; they are never written. A message read where it was received
// (`inPlace`) is read-only in the same way, through the reader it arrived with. `generation` tells
// readers taken before that the message has changed state and that they should be taken anew to see
// writes.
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
  // Every builder made here starts with a first segment of at least this many words, so typical
  // values need one allocation; a message read from packed bytes gets one first segment of its whole
  // size, and a copy made by `fromReader` one of exactly the copy's size. Later segments grow as the
  // library decides.
  static constexpr unsigned firstSegmentWords = 1024;

  // An empty message for `schema`.
  EasyMessage(capnp::StructSchema schema, std::shared_ptr<void> keepAlive);
  // Takes `builder` over unchanged; its root, if any, must be a struct of `schema`.
  EasyMessage(std::unique_ptr<capnp::MallocMessageBuilder> builder, capnp::StructSchema schema,
              std::shared_ptr<void> keepAlive);

  EasyMessage(EasyMessage&&) noexcept;
  EasyMessage& operator=(EasyMessage&& other) noexcept;
  EasyMessage(const EasyMessage&) = delete;
  EasyMessage& operator=(const EasyMessage&) = delete;
  ~EasyMessage();

  // A message whose root is decoded from `json` by `fromJson` of the JSON codec, held to the nesting
  // limit of every message from outside (the library's default, 64 levels): the JSON text of any
  // message within the reader limits reads back. Text that is no UTF-8 fails with a KJ exception;
  // the codec's errors (KJ exceptions; `Exception` for a bad Data value) propagate and no message
  // is made.
  static EasyMessage fromJson(std::string_view json, capnp::StructSchema schema,
                              std::shared_ptr<void> keepAlive);
  // A read-only message over the one packed message in `bytes`, unpacked once into memory of its
  // exact size, read as `schema`. `bytes` is only read during the call, in place. The whole message
  // is walked once with the library's default reader limits (8 Mi words, nesting 64), as a copy
  // would walk it; later reads of it are bounded by that walk and keep the nesting limit. Truncated
  // or malformed input, or input beyond those limits, fails with the library's KJ exception.
  static EasyMessage fromPackedCapnp(std::string_view bytes, capnp::StructSchema schema,
                                     std::shared_ptr<void> keepAlive);
  // A message whose root is a deep copy of `root`, typed with `root`'s own schema, in one first
  // segment of exactly its size; writing it later adds segments as needed.
  static EasyMessage fromReader(const capnp::DynamicStruct::Reader& root, std::shared_ptr<void> keepAlive);
  // A read-only message that reads `root` where it lies, in memory that `received` owns and that
  // nobody writes while the message lives. No copy is made until the first `getBuilder`; `received`
  // is kept until the message goes and is released on the thread that releases the message, so a
  // caller whose `received` must die on one thread releases the message there. Readers of `root`
  // must be usable from the threads that read the message and hold no limit that reading again and
  // again uses up.
  static EasyMessage inPlace(capnp::DynamicStruct::Reader root, std::shared_ptr<void> received,
                             std::shared_ptr<void> keepAlive);

  // The root; valid while this message lives and its root is not replaced. The first access of a
  // message without a segment creates it, so these are not safe to call from two threads at once.
  // Reading leaves the message as it is; the builder makes a read-only message writable first (a
  // failure leaves it read-only) and moves a root stored smaller than the schema (written under an
  // older one) into a new place. A reader taken while read-only stays valid afterwards but no longer
  // shows the message once it is written.
  capnp::DynamicStruct::Reader getReader() const;
  capnp::DynamicStruct::Builder getBuilder();

  // True until the first `getBuilder` or `setRoot` of a message read from packed bytes or in place.
  bool isReadOnly() const noexcept { return builder_ == nullptr; }
  // Changes (once) when a read-only message becomes writable.
  unsigned generation() const noexcept { return generation_; }

  // The root as JSON text through `toJson`.
  std::string toJson(bool pretty) const;
  // The whole message in the packed encoding, segment table first. A message never written packs
  // with a null root, which reads back as a root of defaults.
  std::string toPackedCapnp() const;
  // Calls `use` once with the same bytes, which are valid only during the call: they lie in scratch
  // space that the calling thread keeps for the next call (up to 16 MiB), so that a caller copying
  // them into storage of its own writes them once and into the exact size. `use` must not pack on
  // the same thread, which would reuse that space.
  void withPackedBytes(kj::FunctionParam<void(kj::ArrayPtr<const kj::byte>)> use) const;

  // Replaces the root by a deep copy of `root`, which should be a struct of the stored schema; a
  // read-only message becomes writable first.
  void setRoot(capnp::DynamicStruct::Reader root);

  // The owner of the schema's storage, for what must keep the schema alive without the message.
  const std::shared_ptr<void>& keepAlive() const noexcept { return keepAlive_; }

 private:
  struct Unpacked;

  EasyMessage(std::unique_ptr<Unpacked> unpacked, capnp::StructSchema schema,
              std::shared_ptr<void> keepAlive);

  // Declared first so that it is destroyed last.
  std::shared_ptr<void> keepAlive_;
  // The words read from packed bytes, if any: the whole message while read-only, and after that
  // only what readers taken before point into.
  std::unique_ptr<Unpacked> unpacked_;
  // What a message read in place reads, if any, with the same lifetime as `unpacked_`.
  std::shared_ptr<void> received_;
  capnp::DynamicStruct::Reader receivedRoot_;
  // Null while read-only.
  std::unique_ptr<capnp::MallocMessageBuilder> builder_;
  capnp::StructSchema schema_;
  unsigned generation_ = 0;
};

}  // namespace vornak
