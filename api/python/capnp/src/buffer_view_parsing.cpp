/*
 * Moves numbers in bulk between Python buffers and Cap'n Proto lists, with one table of format,
 * element type and item size deciding both directions. For input, a buffer's format string is
 * looked up, first exactly and then by kind and size; the row found is checked against the list's
 * schema, and its fill function copies the items. For output, the list's element type selects the
 * row, whose format and item size describe the message's own bytes to Python. The checks come
 * before any copying, because the fill functions take the buffer's item type and length as already
 * agreed.
 */
#include "api/python/capnp/src/buffer_view_parsing.h"

#include "api/python/capnp/src/python_capnp_errc.h"
#include "core/exception.h"

#include <capnp/any.h>
#include <capnp/list.h>

#include <algorithm>
#include <array>
#include <bit>
#include <complex>
#include <cstring>
#include <optional>
#include <string_view>

namespace vornak::python {
namespace {

namespace py = pybind11;
using capnp::schema::Type;

// The bulk copy and the views take Cap'n Proto's little-endian wire values as native ones.
static_assert(std::endian::native == std::endian::little, "buffer views need a little-endian host");

// Compared with the id in a struct's schema, so a struct with the same fields but another id is
// not treated as complex. Views rest on this match alone: they present each element as one 16-byte
// "Zd" item without looking at its fields.
constexpr uint64_t complexStructId = 0xaaf1afaf97b4b157;

using FillFunction = void (*)(const py::buffer_info& buffer, capnp::DynamicList::Builder list);

// One row of the format table. `viewable` rows describe lists of their type as buffers; Bool is
// not viewable (bit-packed) and the "Zf" row serves only to refuse single-precision complex input.
struct BufferMapRow {
  std::string_view format;
  Type::Which type;
  size_t itemSize;
  FillFunction fill;
  bool viewable;
};

// The copy length is taken from the list, not from the buffer, so the caller must already have
// matched the element counts and the item type. Strides are ignored: items are read as one run
// from `buffer.ptr`.
template <typename T>
void fillListFromBuffer(const py::buffer_info& buffer, capnp::DynamicList::Builder list) {
  auto typed = list.as<capnp::List<T>>();
  // A freshly initialised list of T is one run of items inside the message: the message owns that
  // memory and it is writable, only the reader's accessor types it const.
  const auto raw = capnp::AnyList::Reader(typed.asReader()).getRawBytes();
  // Guards the memcpy: five int32 elements must occupy exactly 20 bytes. A list with a wider step
  // between elements would otherwise be filled with values in the wrong places.
  KJ_ASSERT(raw.size() == size_t{typed.size()} * sizeof(T), raw.size(), typed.size(),
            "list is not one run of items");
  std::memcpy(const_cast<kj::byte*>(raw.begin()), buffer.ptr, raw.size());
}

// Bool needs its own version because the list packs eight elements into a byte while the buffer
// spends a whole byte on each, so a memcpy cannot convert between them.
template <>
void fillListFromBuffer<bool>(const py::buffer_info& buffer, capnp::DynamicList::Builder list) {
  auto typed = list.as<capnp::List<bool>>();
  const auto* bytes = static_cast<const uint8_t*>(buffer.ptr);
  for (unsigned i = 0; i < typed.size(); ++i) {
    typed.set(i, (bytes[i] & 1) != 0);
  }
}

// Reads every item as a pair of doubles. The "Zf" row names this function too, but its 8-byte
// items never get here, since `checkFits` refuses that format before `copyToBuffer` calls the
// fill.
void fillComplexListFromBuffer(const py::buffer_info& buffer, capnp::DynamicList::Builder list) {
  // The fields are looked up by name once, outside the loop, to spare two name searches per
  // element.
  const auto schema = list.getSchema().getStructElementType();
  const auto real = schema.getFieldByName("real");
  const auto imag = schema.getFieldByName("imag");
  const auto* values = static_cast<const std::complex<double>*>(buffer.ptr);
  for (unsigned i = 0; i < list.size(); ++i) {
    auto element = list[i].as<capnp::DynamicStruct>();
    element.set(real, values[i].real());
    element.set(imag, values[i].imag());
  }
}

// Sorted by element type; of the two complex rows "Zd" comes first.
constexpr std::array<BufferMapRow, 13> capnpTypeMap{{
    {"?", Type::BOOL, 1, &fillListFromBuffer<bool>, false},
    {"b", Type::INT8, 1, &fillListFromBuffer<int8_t>, true},
    {"h", Type::INT16, 2, &fillListFromBuffer<int16_t>, true},
    {"i", Type::INT32, 4, &fillListFromBuffer<int32_t>, true},
    {"q", Type::INT64, 8, &fillListFromBuffer<int64_t>, true},
    {"B", Type::UINT8, 1, &fillListFromBuffer<uint8_t>, true},
    {"H", Type::UINT16, 2, &fillListFromBuffer<uint16_t>, true},
    {"I", Type::UINT32, 4, &fillListFromBuffer<uint32_t>, true},
    {"Q", Type::UINT64, 8, &fillListFromBuffer<uint64_t>, true},
    {"f", Type::FLOAT32, 4, &fillListFromBuffer<float>, true},
    {"d", Type::FLOAT64, 8, &fillListFromBuffer<double>, true},
    {"Zd", Type::STRUCT, 16, &fillComplexListFromBuffer, true},
    {"Zf", Type::STRUCT, 8, &fillComplexListFromBuffer, false},
}};

constexpr auto byType = [](const BufferMapRow& row, Type::Which type) { return row.type < type; };
constexpr auto byFormat = [](const BufferMapRow& row, std::string_view format) {
  return row.format < format;
};

// `findByType` does a binary search on this table, so a row added out of order would make it miss
// types; this turns such a mistake into a build error.
static_assert(std::ranges::is_sorted(capnpTypeMap, {}, &BufferMapRow::type));

// The same rows ordered by format for the binary search in `findByFormat`. The order is by
// character code, so "?" and the capitals come before the small letters. It is derived from
// `capnpTypeMap`, so a new row has to be added only there.
constexpr std::array<BufferMapRow, 13> formatDescriptorMap = [] {
  auto rows = capnpTypeMap;
  std::ranges::sort(rows, {}, &BufferMapRow::format);
  return rows;
}();

const BufferMapRow* findByFormat(std::string_view format) {
  const auto* row =
      std::lower_bound(formatDescriptorMap.begin(), formatDescriptorMap.end(), format, byFormat);
  return row != formatDescriptorMap.end() && row->format == format ? row : nullptr;
}

enum class NumberKind { Signed, Unsigned, Floating, Complex, Bool };

// Gives only the kind, because the size of letters such as `l` and `n` depends on the platform;
// the caller pairs the kind with the buffer's item size. Expects any prefix to be stripped
// already: an empty format, or one such as ">i" whose prefix is left on, yields nothing.
std::optional<NumberKind> numberKind(std::string_view format) {
  if (format.size() == 2 && format.front() == 'Z') {
    return format.back() == 'f' || format.back() == 'd' ? std::optional(NumberKind::Complex) : std::nullopt;
  }
  if (format.size() != 1) {
    return std::nullopt;
  }
  switch (format.front()) {
    case 'b': case 'h': case 'i': case 'l': case 'q': case 'n': return NumberKind::Signed;
    case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N': return NumberKind::Unsigned;
    case 'f': case 'd': return NumberKind::Floating;
    case '?': return NumberKind::Bool;
    default: return std::nullopt;
  }
}

struct SameMeaning {
  NumberKind kind;
  size_t itemSize;
  std::string_view format;
};

// Each pair of kind and size appears once and names a format that must exist in `capnpTypeMap`.
// "Zf" is listed so that a spelling such as "<Zf" finds its row and gets the specific refusal in
// `checkFits`.
constexpr std::array<SameMeaning, 13> sameMeaningFormats{{
    {NumberKind::Signed, 1, "b"},   {NumberKind::Signed, 2, "h"},   {NumberKind::Signed, 4, "i"},
    {NumberKind::Signed, 8, "q"},   {NumberKind::Unsigned, 1, "B"}, {NumberKind::Unsigned, 2, "H"},
    {NumberKind::Unsigned, 4, "I"}, {NumberKind::Unsigned, 8, "Q"}, {NumberKind::Floating, 4, "f"},
    {NumberKind::Floating, 8, "d"}, {NumberKind::Complex, 8, "Zf"}, {NumberKind::Complex, 16, "Zd"},
    {NumberKind::Bool, 1, "?"},
}};

// The row whose format means what `format` means for items of `itemSize` bytes: the same kind of
// number and the same size, in the host's byte order. Native formats spell one type several ways
// (on Linux `l` and `q` are both 64-bit), and a native, standard-size or little-endian prefix
// changes nothing on this host; big-endian items would need their bytes swapped.
const BufferMapRow* findBySameMeaning(std::string_view format, size_t itemSize) {
  // For example, "<l" with 8-byte items becomes "l", a signed kind of size 8, and so the "q" row;
  // with 4-byte items the same format leads to the "i" row. A ">" is left in place, so big-endian
  // formats find no row.
  if (!format.empty() && (format.front() == '@' || format.front() == '=' || format.front() == '<')) {
    format.remove_prefix(1);
  }
  const auto kind = numberKind(format);
  if (!kind) {
    return nullptr;
  }
  const auto* same = std::ranges::find_if(sameMeaningFormats, [&](const SameMeaning& row) {
    return row.kind == *kind && row.itemSize == itemSize;
  });
  return same != sameMeaningFormats.end() ? findByFormat(same->format) : nullptr;
}

// The first row of that element type.
const BufferMapRow* findByType(Type::Which type) {
  // The lower bound lands on the first of equal types, so a struct gives the "Zd" row and never
  // "Zf". That is what makes complex lists viewable with 16-byte items.
  const auto* row = std::lower_bound(capnpTypeMap.begin(), capnpTypeMap.end(), type, byType);
  return row != capnpTypeMap.end() && row->type == type ? row : nullptr;
}

// The row of a buffer's items: its exact format, else one of the same meaning.
const BufferMapRow* findForBuffer(const py::buffer_info& info) {
  const auto* row = findByFormat(info.format);
  return row != nullptr ? row : findBySameMeaning(info.format, static_cast<size_t>(info.itemsize));
}

std::string_view pythonFormatFromCapnpType(Type::Which type) {
  const auto* row = findByType(type);
  return row != nullptr ? row->format : std::string_view{};
}

}  // namespace

bool isComplexStruct(const capnp::StructSchema& schema) {
  return schema.getProto().getId() == complexStructId;
}

// ---- BufferInfoWrapper ----

BufferInfoWrapper::BufferInfoWrapper(py::handle object)
    : info(py::reinterpret_borrow<py::buffer>(object).request()) {}

bool BufferInfoWrapper::isSupportedBufferType() const {
  return findByFormat(info.format) != nullptr;
}

// Answers without throwing what `checkFits` reports as errors, and the two must accept the same
// buffers: a buffer accepted here and refused there would fail in `copyToBuffer`.
bool BufferInfoWrapper::holdsElementsOf(capnp::ListSchema schema) const {
  if (info.ndim != 1) {
    return false;
  }
  const auto* row = findForBuffer(info);
  if (row == nullptr || row->type != schema.whichElementType() || row->format == "Zf") {
    return false;
  }
  return row->type != Type::STRUCT || isComplexStruct(schema.getStructElementType());
}

bool BufferInfoWrapper::isStrided() const {
  // An int32 array sliced with step 2 has a stride of 8 against an item size of 4, and a reversed
  // one has -4; both count as strided. With zero or one item the stride is never followed, so its
  // value does not matter. Other dimensions give false here and are refused by `checkFits`.
  return info.ndim == 1 && info.shape[0] > 1 && info.strides[0] != info.itemsize;
}

uint32_t BufferInfoWrapper::size() const {
  // Compared in 64 bits before narrowing: a count of exactly 2^32 would otherwise become 0 in the
  // cast and pass for an empty buffer.
  if (static_cast<uint64_t>(info.size) >= (uint64_t{1} << 32)) {
    throwError(PythonCapnpErrc::ValueError, "Buffer size exceeds the maximum allowed size of 2^32.");
  }
  return static_cast<uint32_t>(info.size);
}

bool BufferInfoWrapper::overlaps(kj::ArrayPtr<const kj::byte> bytes) const {
  const auto* begin = static_cast<const kj::byte*>(info.ptr);
  const auto* end = begin + info.size * info.itemsize;
  // Both ranges are half-open, so a buffer that ends exactly where `bytes` begins does not overlap
  // it.
  return begin < bytes.end() && bytes.begin() < end;
}

void BufferInfoWrapper::checkFits(capnp::ListSchema schema) const {
  if (info.ndim != 1) {
    throwError(PythonCapnpErrc::ValueError,
               "Multidimensional arrays cannot be directly serialized. If you are using numpy, use `flatten` "
               "to make "
               "the array unidimensional");
  }
  const auto* row = findForBuffer(info);
  if (row == nullptr) {
    throwError(PythonCapnpErrc::ValueError,
               "Input list cannot be matched to the expected capnp type. The format {} is not compatible.",
               info.format);
  }
  const auto elementType = schema.whichElementType();
  // Types must match exactly, with no widening or narrowing: a "d" buffer is refused for a Float32
  // list, because the fill copies raw bytes.
  if (row->type != elementType) {
    throwError(PythonCapnpErrc::ValueError,
               "List input supports the buffer protocol but the format {} is not compatible with the "
               "expected format "
               "{}.",
               info.format, pythonFormatFromCapnpType(elementType));
  }
  // The "Zf" row has the struct type, so it passes the comparison above and has to be refused
  // separately.
  if (row->format == "Zf") {
    throwError(PythonCapnpErrc::ValueError,
               "List input id of type Zf. But complex values must be of type Zd.");
  }
  // The table knows only that the element is some struct; without this test a "Zd" buffer would be
  // accepted for a list of any struct type.
  if (elementType == Type::STRUCT && !isComplexStruct(schema.getStructElementType())) {
    throwError(
        PythonCapnpErrc::ValueError,
        "List input supports the buffer protocol for a complex list {}. But the expected format is not a "
        "complex struct.",
        info.format);
  }
}

void BufferInfoWrapper::copyToBuffer(capnp::DynamicList::Builder list) const {
  checkFits(list.getSchema());
  // The fill functions loop or copy by the list's length, so a list longer than the buffer would
  // make them read past its end.
  KJ_ASSERT(list.size() == size(), list.size(), info.size, "list must be initialised with the buffer's size");
  findForBuffer(info)->fill(info, list);
}

// ---- DynamicListBufferWrapper ----

bool DynamicListBufferWrapper::supportsBufferView(capnp::DynamicList::Reader list) {
  const auto type = list.getSchema().whichElementType();
  const auto* row = findByType(type);
  if (row == nullptr || !row->viewable) {
    return false;
  }
  if (type == Type::STRUCT && !isComplexStruct(list.getSchema().getStructElementType())) {
    return false;
  }
  // Compares the bytes the list really occupies with what the view would assume. Three complex
  // elements must take 48 bytes; if each were stored in 24, the total of 72 would rule the view
  // out.
  return capnp::AnyList::Reader(list).getRawBytes().size() == size_t{list.size()} * row->itemSize;
}

py::buffer_info DynamicListBufferWrapper::getBufferInfo() {
  const auto list = getCapnpReader();
  const auto type = list.getSchema().whichElementType();
  const auto* row = findByType(type);
  if (row == nullptr || !row->viewable) {
    throwError(PythonCapnpErrc::Internal, "The capnp type is not supported for buffer views.");
  }
  if (type == Type::STRUCT && !isComplexStruct(list.getSchema().getStructElementType())) {
    throwError(PythonCapnpErrc::Internal, "Only complex structs can be converted to a buffer view.");
  }
  // The item count below is derived from these bytes, 48 / 16 = 3 for complex values, so it is
  // right only for lists that `supportsBufferView` accepts; the element step is not checked again
  // here.
  const auto raw = capnp::AnyList::Reader(list).getRawBytes();
  // Python never writes through it: the description is read-only.
  return py::buffer_info(const_cast<kj::byte*>(raw.begin()), static_cast<py::ssize_t>(row->itemSize),
                         std::string(row->format), static_cast<py::ssize_t>(raw.size() / row->itemSize),
                         /*readonly=*/true);
}

}  // namespace vornak::python
