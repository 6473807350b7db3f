#pragma once

// A non-owning text view that passes characters between std::string, std::string_view, KJ strings
// and arrays and Cap'n Proto text and data readers without copying. Only the explicit conversions
// to owning containers allocate.

#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include <capnp/blob.h>
#include <fmt/format.h>
#include <kj/array.h>
#include <kj/string.h>

namespace vornak {

enum class StringTermination {
  nullTerminated = 0,     // a NUL character follows the viewed characters
  notNullTerminated = 1,  // a plain run of characters or bytes
};

// Pointer and length of characters owned elsewhere; the owner must outlive every view and every
// non-owning conversion made from it. Two machine words, passed by value, usable on any thread
// that may read the characters.
class StringViewConvBase {
 public:
  constexpr StringViewConvBase(const char* data, std::size_t size) noexcept : data_(data), size_(size) {}

  constexpr const char* data() const noexcept { return data_; }
  constexpr std::size_t size() const noexcept { return size_; }

  constexpr operator std::string_view() const noexcept { return {data_, size_}; }
  constexpr operator std::span<const char>() const noexcept { return {data_, size_}; }
  operator kj::ArrayPtr<const char>() const noexcept { return {data_, size_}; }
  operator kj::ArrayPtr<const unsigned char>() const noexcept { return {bytes(), size_}; }
  operator capnp::Data::Reader() const noexcept { return {bytes(), size_}; }
  // Includes the character after the view as the text's NUL: meaningful only when the view is
  // NUL-terminated.
  operator capnp::Text::Reader() const noexcept { return {data_, size_}; }

 private:
  const unsigned char* bytes() const noexcept { return reinterpret_cast<const unsigned char*>(data_); }

  const char* data_;
  std::size_t size_;
};

// Adds the conversions that copy the viewed characters into a new owning container. They are
// explicit so that an allocation is always visible at the call site.
class StringViewToOwningConv : public StringViewConvBase {
 public:
  using StringViewConvBase::StringViewConvBase;

  // Exactly the viewed bytes, no NUL added.
  explicit operator kj::Array<const unsigned char>() const;
  // The viewed characters followed by a NUL.
  explicit operator kj::String() const { return kj::heapString(data(), size()); }
  explicit operator std::string() const { return std::string(data(), size()); }
};

inline StringViewToOwningConv::operator kj::Array<const unsigned char>() const {
  auto bytes = kj::heapArray<unsigned char>(size());
  if (size() != 0) {
    std::memcpy(bytes.begin(), data(), size());
  }
  return bytes;
}

template <StringTermination termination>
class StringViewConv;

// A view whose characters are followed by a NUL, so it also serves as a C string and a KJ string.
template <>
class StringViewConv<StringTermination::nullTerminated> : public StringViewToOwningConv {
 public:
  StringViewConv(kj::StringPtr text) noexcept : StringViewToOwningConv(text.begin(), text.size()) {}
  StringViewConv(capnp::Text::Reader text) noexcept : StringViewToOwningConv(text.begin(), text.size()) {}
  // A default kj::String holds no array; the view then shows a static "" rather than null.
  StringViewConv(const kj::String& text) noexcept : StringViewToOwningConv(text.cStr(), text.size()) {}
  StringViewConv(const std::string& text) noexcept : StringViewToOwningConv(text.data(), text.size()) {}
  StringViewConv(const char* text) noexcept : StringViewToOwningConv(text, std::strlen(text)) {}
  // The caller vouches that a NUL follows the viewed characters; nothing is checked.
  StringViewConv(std::string_view text) noexcept : StringViewToOwningConv(text.data(), text.size()) {}

  operator kj::StringPtr() const noexcept { return {data(), size()}; }
  operator const char*() const noexcept { return data(); }

  StringViewConv assertNullTerminated() const noexcept { return *this; }
};

// A plain run of characters or bytes; bytes are viewed as characters.
template <>
class StringViewConv<StringTermination::notNullTerminated> : public StringViewToOwningConv {
 public:
  StringViewConv(std::string_view text) noexcept : StringViewToOwningConv(text.data(), text.size()) {}
  StringViewConv(std::span<const char> text) noexcept : StringViewToOwningConv(text.data(), text.size()) {}
  StringViewConv(capnp::Data::Reader bytes) noexcept : StringViewConv(asChars(bytes.begin()), bytes.size()) {}
  StringViewConv(kj::ArrayPtr<const char> text) noexcept
      : StringViewToOwningConv(text.begin(), text.size()) {}
  StringViewConv(kj::ArrayPtr<const unsigned char> bytes) noexcept
      : StringViewConv(asChars(bytes.begin()), bytes.size()) {}
  StringViewConv(kj::ArrayPtr<unsigned char> bytes) noexcept
      : StringViewConv(asChars(bytes.begin()), bytes.size()) {}
  StringViewConv(const kj::Array<char>& text) noexcept : StringViewToOwningConv(text.begin(), text.size()) {}
  StringViewConv(const kj::Array<const char>& text) noexcept
      : StringViewToOwningConv(text.begin(), text.size()) {}
  StringViewConv(const kj::Array<unsigned char>& bytes) noexcept
      : StringViewConv(asChars(bytes.begin()), bytes.size()) {}
  StringViewConv(const kj::Array<const unsigned char>& bytes) noexcept
      : StringViewConv(asChars(bytes.begin()), bytes.size()) {}

  // The same characters as a NUL-terminated view. Nothing is checked: the caller vouches that a NUL
  // follows them.
  StringViewConv<StringTermination::nullTerminated> assertNullTerminated() const noexcept;

 private:
  StringViewConv(const char* data, std::size_t size) noexcept : StringViewToOwningConv(data, size) {}
  static const char* asChars(const unsigned char* bytes) noexcept {
    return reinterpret_cast<const char*>(bytes);
  }
};

inline StringViewConv<StringTermination::nullTerminated>
StringViewConv<StringTermination::notNullTerminated>::assertNullTerminated() const noexcept {
  return StringViewConv<StringTermination::nullTerminated>(std::string_view(*this));
}

}  // namespace vornak

// Formats the viewed characters as a string: fill, alignment, width and precision as for strings.
template <>
struct fmt::formatter<vornak::StringViewConv<vornak::StringTermination::nullTerminated>>
    : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const vornak::StringViewConv<vornak::StringTermination::nullTerminated>& text,
              FormatContext& ctx) const -> decltype(ctx.out()) {
    return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
  }
};
