/*
 * Rewrites strings for XML and back; the public functions build the result and store it in the
 * caller's string, or return it from a copy. Unescaping takes two passes whose order matters: the
 * first turns numeric references into UTF-8, the second rescans the result, because decoded
 * characters can join the text after them into new references. Both passes share one pattern and
 * one number parser. Truncation looks only at the entity that the limit might cut and leaves other
 * cuts to the UTF-8 rule.
 */
#include "core/xml_escape.h"

#include <climits>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <boost/algorithm/string/replace.hpp>
#include <boost/regex.hpp>

#include "core/string_utils.h"
#include "core/utf8.h"

namespace vornak {
namespace {

// Patterns are never destroyed: threads may still escape text while the process exits.
const boost::regex& numericReferencePattern() {
  static const auto& pattern = *new boost::regex("&#x[0-9a-fA-F]+;|&#[0-9]+;");
  return pattern;
}

struct NumericReference {
  std::size_t begin;
  std::size_t end;  // just after the ";"
  int value;
};

// The value of one numeric reference, saturated at INT_MAX (far beyond U+10FFFF).
int xmlEscapeSeqToInt(std::string_view reference) {
  // "x" is not a hex digit, so finding one anywhere in the matched text settles the base.
  const bool hex = reference.find('x') != std::string_view::npos;
  // Drops "&#x" or "&#" in front and ";" behind: "&#x4a;" has 6 characters, so substr(3, 2) leaves
  // "4a", which gives 4 * 16 + 10 = 74.
  const auto digits = reference.substr(hex ? 3 : 2, reference.size() - (hex ? 4 : 3));
  const int base = hex ? 16 : 10;
  long long value = 0;
  for (const char c : digits) {
    // Digits sort below letters in ASCII, and setting bit 0x20 turns "A" to "F" into lower case.
    // This relies on the pattern having admitted only valid digits.
    const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * base + digit;
    // Checked after each digit, so the value never exceeds INT_MAX before the next multiplication
    // and long long cannot overflow, however long the reference is.
    if (value > INT_MAX) {
      return INT_MAX;
    }
  }
  return static_cast<int>(value);
}

std::optional<NumericReference> findReference(const std::string& text, std::size_t from,
                                              boost::match_flag_type flags = boost::match_default) {
  boost::smatch match;
  if (!boost::regex_search(text.cbegin() + static_cast<std::ptrdiff_t>(from), text.cend(), match,
                           numericReferencePattern(), flags)) {
    return std::nullopt;
  }
  // Offsets count from the start of the text, not from `from`, so callers can use them directly as
  // their next position.
  const auto begin = static_cast<std::size_t>(match[0].first - text.cbegin());
  const auto end = static_cast<std::size_t>(match[0].second - text.cbegin());
  return NumericReference{begin, end, xmlEscapeSeqToInt(std::string_view(text).substr(begin, end - begin))};
}

bool isSurrogate(int value) {
  return value >= 0xD800 && value <= 0xDFFF;
}
bool isHighSurrogate(int value) {
  return value >= 0xD800 && value <= 0xDBFF;
}
bool isLowSurrogate(int value) {
  return value >= 0xDC00 && value <= 0xDFFF;
}

// Only a high half directly followed by a low half is a pair; combining any other two surrogates
// would invent an unrelated character.
std::string decodeReferences(const std::string& text) {
  std::string decoded;
  decoded.reserve(text.size());
  std::size_t pos = 0;
  while (const auto reference = findReference(text, pos)) {
    decoded.append(text, pos, reference->begin - pos);
    pos = reference->end;
    if (isHighSurrogate(reference->value)) {
      // match_continuous accepts a match only right at the end of the high half; even one blank
      // between the halves prevents a pair.
      const auto low = findReference(text, reference->end, boost::match_continuous);
      if (low && isLowSurrogate(low->value)) {
        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
        utf8::append(decoded, 0x10000 + (reference->value - 0xD800) * 0x400 + (low->value - 0xDC00));
        pos = low->end;
        continue;
      }
    }
    // An unpaired half is copied as written. Only that reference has been consumed, so the next
    // one is examined afresh and may still start a pair.
    if (isSurrogate(reference->value)) {
      decoded.append(text, reference->begin, reference->end - reference->begin);
    } else if (reference->value <= 0x10FFFF) {
      utf8::append(decoded, static_cast<char32_t>(reference->value));
    }
  }
  decoded.append(text, pos);
  return decoded;
}

// References that survived decoding or were assembled by it must not decode to a control
// character or a surrogate later on: their "&" is escaped.
std::string escapeMaliciousXmlEscapedSequences(const std::string& text) {
  return boost::regex_replace(text, numericReferencePattern(), [](const boost::smatch& match) {
    const auto value = xmlEscapeSeqToInt(std::string_view(&*match[0].first, match[0].length()));
    // Only the leading "&" is replaced: "&#38;#1;" decodes to "&#1;" and leaves here as
    // "&amp;#1;". Harmless references such as "&#65;" stay as they are and are not decoded again.
    return value < 32 || isSurrogate(value) ? "&amp;" + match.str().substr(1) : match.str();
  });
}

}  // namespace

void xmlEscapeCritical(std::string& text) {
  // The lookahead consumes nothing, so just the "&" is replaced. Since "&amp;" is itself accepted,
  // a second call leaves the text unchanged.
  static const auto& bareAmpersand = *new boost::regex("&(?![gl]t;|amp;|quot;|#[0-9]+;|#x[0-9a-fA-F]+;)");
  text = boost::regex_replace(text, bareAmpersand, "&amp;", boost::regex_constants::format_literal);
  boost::replace_all(text, "<", "&lt;");
  boost::replace_all(text, ">", "&gt;");
}

void xmlEscapeUtf8Critical(std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      escaped += static_cast<char>(byte);
      ++pos;
    } else if (const auto codePoint = utf8::decode(text, pos)) {
      // A successful decode has already moved `pos` past the whole sequence; only the other
      // branches advance it by hand.
      escaped += fmt::format("&#{:03d};", static_cast<std::uint32_t>(*codePoint));
    } else {
      escaped += fmt::format("&#{:03d};", byte);
      ++pos;
    }
  }
  text = std::move(escaped);
}

void xmlUnescape(std::string& text) {
  text = escapeMaliciousXmlEscapedSequences(decodeReferences(text));
}

std::string xmlUnescapeCopy(std::string text) {
  xmlUnescape(text);
  return text;
}

void truncateXmlSafe(std::string& text, std::size_t limit) {
  if (text.size() <= limit) {
    return;
  }
  // Handled separately because `limit - 1` below would wrap around for zero.
  if (limit == 0) {
    text.clear();
    return;
  }
  static const auto& entity = *new boost::regex("&(?:#[0-9]+|#x[0-9a-fA-F]+|amp|lt|gt|quot|apos);");
  // No entity contains a second "&", so only the last one starting before the limit can be cut by
  // it.
  const auto ampersand = text.rfind('&', limit - 1);
  if (ampersand != std::string::npos) {
    boost::smatch match;
    if (boost::regex_search(text.cbegin() + static_cast<std::ptrdiff_t>(ampersand), text.cend(), match,
                            entity, boost::match_continuous) &&
        ampersand + static_cast<std::size_t>(match.length()) > limit) {
      // For "ab&amp;cd" and limit 4 the entity spans 2 to 7, so the text is cut to "ab". With
      // limit 7 it ends exactly at the limit and stays.
      text.resize(ampersand);
      return;
    }
  }
  truncateUtf8Safe(text, limit);
}

}  // namespace vornak
