/*
 * Copies or views text held in C strings and byte buffers, with a NUL marking its end.
 */
#include "core/c_string_conv.h"

#include <algorithm>
#include <cstring>

namespace vornak {

std::string toCheckedString(const char* text) {
  return text == nullptr ? std::string() : std::string(text);
}

bool toRawByteArray(std::string_view text, std::span<unsigned char> buffer) {
  // Without this check `size() - 1` below would wrap around to a huge number.
  if (buffer.empty()) {
    return false;
  }
  // One byte stays reserved for the NUL, so four bytes take "abc" from "abcd".
  const auto copied = std::min(buffer.size() - 1, text.size());
  std::copy_n(text.begin(), copied, buffer.begin());
  buffer[copied] = '\0';
  return copied == text.size() && buffer.size() > 1;
}

std::string_view fromRawByteArray(std::span<const unsigned char> bytes) {
  const auto* chars = reinterpret_cast<const char*>(bytes.data());
  const auto end = std::find(bytes.begin(), bytes.end(), '\0');
  return {chars, static_cast<std::size_t>(end - bytes.begin())};
}

}  // namespace vornak
