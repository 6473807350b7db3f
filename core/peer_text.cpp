#include "core/peer_text.h"

#include "core/utf8.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace vornak {

namespace {

// Appends the escaped form of the character or stray byte at `text[pos]` to `out` and returns the
// position after it.
std::size_t escapeOne(std::string_view text, std::size_t pos, bool keepBackslash, std::string& out) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) {
    switch (byte) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += keepBackslash ? "\\" : "\\\\"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\x{:02x}", byte);
        } else {
          out += static_cast<char>(byte);
        }
    }
    return pos + 1;
  }
  std::size_t next = pos;
  const auto codePoint = utf8::decode(text, next);
  if (!codePoint) {
    out += fmt::format("\\x{:02x}", byte);
    return pos + 1;
  }
  // U+009B, for one, starts a control sequence in terminals just as ESC [ does.
  if (*codePoint < 0xA0) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(*codePoint));
  } else {
    out.append(text.substr(pos, next - pos));
  }
  return next;
}

// The one escaping behind both public forms: they differ only in the backslash and in the room.
std::string escape(std::string_view text, bool keepBackslash, std::size_t limit) {
  std::string escaped;
  escaped.reserve(std::min(text.size(), limit));
  std::string piece;
  std::size_t pos = 0;
  while (pos < text.size()) {
    piece.clear();
    const std::size_t next = escapeOne(text, pos, keepBackslash, piece);
    if (escaped.size() + piece.size() > limit) {
      break;
    }
    escaped += piece;
    pos = next;
  }
  if (pos < text.size()) {
    escaped += fmt::format("... (cut, {} bytes in all)", text.size());
  }
  return escaped;
}

}  // namespace

std::string escapePeerText(std::string_view text) {
  return escape(text, false, peerTextLimit);
}

std::string escapeErrorText(std::string_view text) {
  return escape(text, true, std::numeric_limits<std::size_t>::max());
}

}  // namespace vornak
