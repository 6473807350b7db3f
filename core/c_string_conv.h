#pragma once

// Conversions between C strings, fixed-size byte buffers (as C structures and device records hold
// them) and standard strings. Pure functions, callable from any thread.

#include <span>
#include <string>
#include <string_view>

namespace vornak {

// The characters up to the NUL; a null pointer gives the empty string.
std::string toCheckedString(const char* text);

// Writes `text` into `buffer` as a NUL-terminated C string, cutting it to fit. Returns true when
// the whole text fitted. An empty buffer is left untouched and a one-byte buffer only receives the
// NUL; both return false, whatever the text.
bool toRawByteArray(std::string_view text, std::span<unsigned char> buffer);

// A view of `bytes` up to, not including, the first NUL; all of them when none is NUL. The view
// points into `bytes`.
std::string_view fromRawByteArray(std::span<const unsigned char> bytes);

}  // namespace vornak
