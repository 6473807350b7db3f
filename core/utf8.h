#pragma once

// Byte-level UTF-8 helpers shared by the string and XML utilities.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vornak::utf8 {

inline bool isContinuation(unsigned char byte) noexcept {
  return (byte & 0xC0U) == 0x80U;
}

// Length of the sequence that `lead` starts, judged by its bit pattern alone: 1 for ASCII, 2 to 4
// for 110xxxxx, 1110xxxx and 11110xxx, and 0 for a byte that cannot start one (a continuation
// byte, or 0xF8 to 0xFF).
inline std::size_t sequenceLength(unsigned char lead) noexcept {
  if (lead < 0x80U) return 1;
  if ((lead & 0xE0U) == 0xC0U) return 2;
  if ((lead & 0xF0U) == 0xE0U) return 3;
  if ((lead & 0xF8U) == 0xF0U) return 4;
  return 0;
}

// Appends the encoding of `codePoint`, which must be at most U+10FFFF.
inline void append(std::string& out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

// Decodes the well-formed sequence that starts at `text[pos]` and advances `pos` past it. Returns
// nothing, leaving `pos` alone, for anything else: a stray or missing continuation byte, a
// sequence cut short, an overlong form, an encoded surrogate or a value above U+10FFFF.
inline std::optional<char32_t> decode(std::string_view text, std::size_t& pos) noexcept {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const auto length = sequenceLength(lead);
  if (length == 0 || pos + length > text.size()) {
    return std::nullopt;
  }
  static constexpr char32_t leadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  char32_t codePoint = lead & leadMask[length];
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    if (!isContinuation(byte)) {
      return std::nullopt;
    }
    codePoint = (codePoint << 6) | (byte & 0x3FU);
  }
  if (codePoint < smallest[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return std::nullopt;
  }
  pos += length;
  return codePoint;
}

// True when the whole text is a run of well-formed sequences as `decode` accepts them: what
// Python's strict UTF-8 codec accepts too. The empty text is well-formed.
inline bool isWellFormed(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    if (!decode(text, pos)) {
      return false;
    }
  }
  return true;
}

}  // namespace vornak::utf8
