#include "io/protocol/capnp/common/easy_message.h"

#include "core/string_view_conv.h"
#include "core/utf8.h"
#include "io/protocol/capnp/common/easy_message_json_codec.h"

#include <capnp/any.h>
#include <capnp/serialize-packed.h>
#include <kj/io.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace vornak {
namespace {

// A builder whose first segment holds exactly `words` words.
std::unique_ptr<capnp::MallocMessageBuilder> exactBuilder(size_t words) {
  return std::make_unique<capnp::MallocMessageBuilder>(
      static_cast<unsigned>(std::min<size_t>(words, std::numeric_limits<unsigned>::max())));
}

// A builder whose first segment holds at least `words` words.
std::unique_ptr<capnp::MallocMessageBuilder> newBuilder(
    size_t words = EasyMessage<capnp::DynamicStruct>::firstSegmentWords) {
  return exactBuilder(std::max<size_t>(words, EasyMessage<capnp::DynamicStruct>::firstSegmentWords));
}

// A builder holding a deep copy of `root` in one first segment of exactly its size, the root
// pointer included.
std::unique_ptr<capnp::MallocMessageBuilder> exactCopy(const capnp::DynamicStruct::Reader& root) {
  auto builder = exactBuilder(root.totalSize().wordCount + 1);
  builder->setRoot(root);
  return builder;
}

// Packing goes through this thread's scratch space, which is kept between calls: messages of one
// size packed again and again then neither allocate nor fault in fresh memory for the packed bytes.
// Nothing stays in it once a call returns. It grows to the largest message so far, up to
// `scratchMaxWords`; larger ones use space of their own, so that a rare huge message does not stay
// in memory.
constexpr size_t scratchMaxWords = size_t{2} << 20;  // 16 MiB
thread_local kj::Array<capnp::word> scratch;

// The scratch space, first grown to `words` when that is within the limit; it may be smaller.
kj::ArrayPtr<capnp::word> keptScratch(size_t words) {
  if (words > scratch.size() && words <= scratchMaxWords) {
    scratch = kj::heapArray<capnp::word>(words);
  }
  return scratch;
}

uint32_t littleEndian32(const kj::byte* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// The reader limits of every message from outside: the library's defaults.
const capnp::ReaderOptions checkedOptions{};

// Reads every pointer of the message under `pointer` once, so that its reader charges the whole
// message (aliased parts as often as they are reached) against the traversal limit and checks
// every bound and the nesting limit, as a copy would. Recursion ends at the nesting limit.
void walkPointer(capnp::AnyPointer::Reader pointer);

void walkStruct(capnp::AnyStruct::Reader object) {
  for (const auto pointer : object.getPointerSection()) {
    walkPointer(pointer);
  }
}

void walkPointer(capnp::AnyPointer::Reader pointer) {
  switch (pointer.getPointerType()) {
    case capnp::PointerType::STRUCT:
      walkStruct(pointer.getAs<capnp::AnyStruct>());
      return;
    case capnp::PointerType::LIST: {
      // Reading the list charges its size, and a list of empty elements its element count.
      const auto list = pointer.getAs<capnp::AnyList>();
      if (list.getElementSize() == capnp::ElementSize::POINTER) {
        for (const auto element : list.as<capnp::List<capnp::AnyPointer>>()) {
          walkPointer(element);
        }
      } else if (list.getElementSize() == capnp::ElementSize::INLINE_COMPOSITE) {
        const auto elements = list.as<capnp::List<capnp::AnyStruct>>();
        // All elements have the first one's layout.
        if (elements.size() > 0 && elements[0].getPointerSection().size() > 0) {
          for (const auto element : elements) {
            walkStruct(element);
          }
        }
      }
      return;
    }
    case capnp::PointerType::NULL_:
    case capnp::PointerType::CAPABILITY:
      return;
  }
}

}  // namespace

// The words of one message as read from packed bytes, in memory of their exact size, and the reader
// that the message reads through while read-only.
struct EasyMessage<capnp::DynamicStruct>::Unpacked {
  kj::Array<capnp::word> words;
  kj::Array<kj::ArrayPtr<const capnp::word>> segments;
  // Every read through it stays within the walk that `fromPackedCapnp` made under `checkedOptions`,
  // so it needs no traversal budget of its own, which the reads of a long-lived message would use up
  // bit by bit; it keeps the nesting limit.
  capnp::SegmentArrayMessageReader reader;

  Unpacked(kj::Array<capnp::word> words, kj::Array<kj::ArrayPtr<const capnp::word>> segments)
      : words(kj::mv(words)), segments(kj::mv(segments)), reader(this->segments, readOptions()) {}

  static capnp::ReaderOptions readOptions() {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = kj::maxValue;
    return options;
  }

  // Unpacks the one message at the start of `bytes`, with the checks of the library's own reader
  // of packed streams (`PackedMessageReader`), whose reads this repeats; bytes after the message
  // are ignored.
  static std::unique_ptr<Unpacked> read(kj::ArrayPtr<const kj::byte> bytes) {
    kj::ArrayInputStream input(bytes);
    capnp::_::PackedInputStream packed(input);
    kj::byte first[sizeof(capnp::word)];
    packed.read(first, sizeof(first));
    const size_t segmentCount = size_t{littleEndian32(first)} + 1;
    KJ_REQUIRE(segmentCount < 512, "Message has too many segments.");
    // The sizes of the segments after the first, padded to a whole word.
    auto moreSizes = kj::heapArray<kj::byte>((segmentCount & ~size_t{1}) * sizeof(uint32_t));
    if (segmentCount > 1) {
      packed.read(moreSizes.begin(), moreSizes.size());
    }
    auto segmentSizes = kj::heapArray<size_t>(segmentCount);
    segmentSizes[0] = littleEndian32(first + sizeof(uint32_t));
    size_t totalWords = segmentSizes[0];
    for (size_t i = 1; i < segmentCount; ++i) {
      segmentSizes[i] = littleEndian32(moreSizes.begin() + (i - 1) * sizeof(uint32_t));
      totalWords += segmentSizes[i];
    }
    // Before allocating: a few bytes must not make the reader allocate gigabytes.
    KJ_REQUIRE(totalWords <= checkedOptions.traversalLimitInWords,
               "Message is too large.  To increase the limit on the receiving end, see "
               "capnp::ReaderOptions.");
    auto words = kj::heapArray<capnp::word>(totalWords);
    packed.read(words.begin(), totalWords * sizeof(capnp::word));
    auto segments = kj::heapArray<kj::ArrayPtr<const capnp::word>>(segmentCount);
    size_t offset = 0;
    for (size_t i = 0; i < segmentCount; ++i) {
      segments[i] = words.slice(offset, offset + segmentSizes[i]);
      offset += segmentSizes[i];
    }
    return std::make_unique<Unpacked>(kj::mv(words), kj::mv(segments));
  }
};

EasyMessage<capnp::DynamicStruct>::EasyMessage(capnp::StructSchema schema, std::shared_ptr<void> keepAlive)
    : EasyMessage(newBuilder(), schema, std::move(keepAlive)) {}

EasyMessage<capnp::DynamicStruct>::EasyMessage(std::unique_ptr<capnp::MallocMessageBuilder> builder,
                                               capnp::StructSchema schema, std::shared_ptr<void> keepAlive)
    : keepAlive_(std::move(keepAlive)), builder_(std::move(builder)), schema_(schema) {}

EasyMessage<capnp::DynamicStruct>::EasyMessage(std::unique_ptr<Unpacked> unpacked, capnp::StructSchema schema,
                                               std::shared_ptr<void> keepAlive)
    : keepAlive_(std::move(keepAlive)), unpacked_(std::move(unpacked)), schema_(schema) {}

EasyMessage<capnp::DynamicStruct>::EasyMessage(EasyMessage&&) noexcept = default;

EasyMessage<capnp::DynamicStruct>::~EasyMessage() = default;

EasyMessage<capnp::DynamicStruct>& EasyMessage<capnp::DynamicStruct>::operator=(
    EasyMessage&& other) noexcept {
  // The old message goes before the old keep-alive owner, as in the destructor.
  builder_ = std::move(other.builder_);
  unpacked_ = std::move(other.unpacked_);
  received_ = std::move(other.received_);
  receivedRoot_ = other.receivedRoot_;
  schema_ = other.schema_;
  generation_ = other.generation_;
  keepAlive_ = std::move(other.keepAlive_);
  return *this;
}

EasyMessage<capnp::DynamicStruct> EasyMessage<capnp::DynamicStruct>::fromJson(
    std::string_view json, capnp::StructSchema schema, std::shared_ptr<void> keepAlive) {
  // The codec takes the bytes of strings as they are, so text that is no UTF-8 would reach Text fields.
  if (!utf8::isWellFormed(json)) {
    kj::throwFatalException(KJ_EXCEPTION(FAILED, "JSON text is not valid UTF-8"));
  }
  auto builder = newBuilder();
  // Decoded into an orphan first, so that nothing reaches the root unless decoding succeeds.
  auto root = vornak::fromJson(json, schema, builder->getOrphanage(), checkedOptions.nestingLimit);
  builder->adoptRoot(kj::mv(root));
  return EasyMessage(std::move(builder), schema, std::move(keepAlive));
}

EasyMessage<capnp::DynamicStruct> EasyMessage<capnp::DynamicStruct>::fromPackedCapnp(
    std::string_view bytes, capnp::StructSchema schema, std::shared_ptr<void> keepAlive) {
  const kj::ArrayPtr<const kj::byte> packed = StringViewConv<StringTermination::notNullTerminated>(bytes);
  auto unpacked = Unpacked::read(packed);
  {
    capnp::SegmentArrayMessageReader checked(unpacked->segments, checkedOptions);
    const auto root = checked.getRoot<capnp::AnyPointer>();
    // The root is read as the schema says, as every later read does; a root that is no struct fails.
    root.getAs<capnp::DynamicStruct>(schema);
    walkPointer(root);
  }
  return EasyMessage(std::move(unpacked), schema, std::move(keepAlive));
}

EasyMessage<capnp::DynamicStruct> EasyMessage<capnp::DynamicStruct>::fromReader(
    const capnp::DynamicStruct::Reader& root, std::shared_ptr<void> keepAlive) {
  // Most copies are of messages that arrived and are only read (answers and parameters of calls,
  // often empty): a first segment of the copy's exact size, the root pointer included, spares the
  // clearing and freeing of a mostly unused one. A copy that is written later grows as any builder.
  return EasyMessage(exactCopy(root), root.getSchema(), std::move(keepAlive));
}

EasyMessage<capnp::DynamicStruct> EasyMessage<capnp::DynamicStruct>::inPlace(
    capnp::DynamicStruct::Reader root, std::shared_ptr<void> received, std::shared_ptr<void> keepAlive) {
  EasyMessage message(std::unique_ptr<capnp::MallocMessageBuilder>(), root.getSchema(), std::move(keepAlive));
  message.received_ = std::move(received);
  message.receivedRoot_ = root;
  return message;
}

capnp::DynamicStruct::Reader EasyMessage<capnp::DynamicStruct>::getReader() const {
  if (isReadOnly()) {
    if (received_) {
      return receivedRoot_;
    }
    return unpacked_->reader.getRoot<capnp::AnyPointer>().getAs<capnp::DynamicStruct>(schema_);
  }
  // Through the root pointer, not a root builder: a builder would move a root stored smaller than
  // the schema (written under an older one) into a new place, so reading would change the message.
  return builder_->getRoot<capnp::AnyPointer>().asReader().getAs<capnp::DynamicStruct>(schema_);
}

capnp::DynamicStruct::Builder EasyMessage<capnp::DynamicStruct>::getBuilder() {
  if (isReadOnly()) {
    std::unique_ptr<capnp::MallocMessageBuilder> builder;
    if (received_) {
      builder = exactCopy(receivedRoot_);
    } else {
      // The copy reads through a reader of its own with the limits of input from outside, so that
      // nothing reaches the builder that those would refuse, whatever was read before.
      capnp::SegmentArrayMessageReader checked(unpacked_->segments, checkedOptions);
      builder = newBuilder(unpacked_->words.size());
      builder->setRoot(checked.getRoot<capnp::DynamicStruct>(schema_));
    }
    builder_ = std::move(builder);
    ++generation_;
  }
  return builder_->getRoot<capnp::DynamicStruct>(schema_);
}

std::string EasyMessage<capnp::DynamicStruct>::toJson(bool pretty) const {
  return vornak::toJson(getReader(), pretty);
}

void EasyMessage<capnp::DynamicStruct>::withPackedBytes(
    kj::FunctionParam<void(kj::ArrayPtr<const kj::byte>)> use) const {
  // A message never accessed has no segment yet, which the library refuses to write; reading makes
  // its root pointer, and a null root reads back as a root of defaults, as every read here shows.
  getReader();
  // A message read in place has no segments of its own to write: a copy of its root has.
  std::unique_ptr<capnp::MallocMessageBuilder> copy;
  if (isReadOnly() && received_) {
    copy = exactCopy(receivedRoot_);
  }
  const auto segments = copy           ? copy->getSegmentsForOutput()
                        : isReadOnly() ? unpacked_->segments.asPtr()
                                       : builder_->getSegmentsForOutput();
  size_t words = segments.size() / 2 + 1;
  for (const auto segment : segments) {
    words += segment.size();
  }
  // The packed form spends at most a tag, the eight bytes and a run count on a word.
  const size_t bound = words * (sizeof(capnp::word) + 2);
  const size_t boundWords = (bound + sizeof(capnp::word) - 1) / sizeof(capnp::word);
  auto space = keptScratch(boundWords);
  kj::Array<capnp::word> ownSpace;
  if (space.size() < boundWords) {
    ownSpace = kj::heapArray<capnp::word>(boundWords);
    space = ownSpace;
  }
  kj::ArrayOutputStream output(space.asBytes());
  capnp::writePackedMessage(output, segments);
  use(output.getArray());
}

std::string EasyMessage<capnp::DynamicStruct>::toPackedCapnp() const {
  std::string packed;
  withPackedBytes([&packed](kj::ArrayPtr<const kj::byte> bytes) {
    packed.assign(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
  });
  return packed;
}

void EasyMessage<capnp::DynamicStruct>::setRoot(capnp::DynamicStruct::Reader root) {
  // A read-only message becomes writable first, so that it stays whole should the copy of `root` fail.
  if (isReadOnly()) {
    getBuilder();
  }
  builder_->setRoot(root);
}

}  // namespace vornak
