/*
 * Rewrites text for the places it goes to: URL queries, HTML entities, axis-like labels with
 * units, JSON, MATLAB, Python and C# literals, and base64. Most of the escaping runs a constant
 * table of replacements through one helper, where each step works on the output of the step
 * before, so the order of the entries is part of the result. Some functions return a new string
 * while others change their argument in place. UTF-8 checks and truncation work on bytes and take
 * the sequence rules from the utf8 helpers.
 */
#include "core/string_utils.h"

#include <array>
#include <string_view>
#include <utility>

#include <boost/algorithm/string/replace.hpp>
#include <boost/regex.hpp>

#include "core/utf8.h"

namespace vornak {
namespace {

using Replacement = std::pair<std::string_view, std::string_view>;

// Tables are constants and patterns are never destroyed: worker threads may still rewrite text
// while the process runs its exit handlers.
template <std::size_t n>
void replaceAllInOrder(std::string& text, const std::array<Replacement, n>& steps) {
  // Each pass scans the whole text again, including what earlier passes inserted. A table must
  // therefore replace a character before any later entry inserts that same character.
  for (const auto& [from, to] : steps) {
    boost::replace_all(text, from, to);
  }
}

constexpr std::string_view hexDigits = "0123456789ABCDEF";

// The percent sign belongs to the set, so text that already looks escaped survives a round trip:
// "%41" becomes "%2541", and queryToLink gives "%41" back. Bytes outside the set, non-ASCII ones
// included, pass unchanged.
constexpr bool isQueryReserved(char c) {
  constexpr std::string_view reserved = "\n\t\r \"#$%&+,/:;<=>?@[\\]^`{|}";
  return reserved.find(c) != std::string_view::npos;
}

// Returns -1 for anything but a hex digit, which queryToLink uses to tell a real escape from a
// lone percent sign.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Trailing groups of optional blanks and a bracketed decimal index.
const boost::regex& matchSuffix() {
  // The first group is lazy so that the repeated group gets all the trailing indexes: "U [1] [2]"
  // becomes "U". A greedy group would swallow "U [1]" and strip only the last one.
  static const auto& pattern = *new boost::regex(R"((.*?)(?: *\[[0-9]+\])+$)");
  return pattern;
}

std::string removeIndexSuffix(const std::string& text) {
  return boost::regex_replace(text, matchSuffix(), "$1");
}

// Steps 4 and on of the literal escapes, shared by the three languages.
constexpr std::array<Replacement, 7> controlEscapes{{
    {"\a", "\\a"},
    {"\b", "\\b"},
    {"\f", "\\f"},
    {"\n", "\\n"},
    {"\r", "\\r"},
    {"\t", "\\t"},
    {"\v", "\\v"},
}};

}  // namespace

std::string linkToQuery(const std::string& link) {
  std::string query;
  query.reserve(link.size());
  for (const char c : link) {
    if (isQueryReserved(c)) {
      const auto byte = static_cast<unsigned char>(c);
      query += '%';
      query += hexDigits[byte >> 4];
      query += hexDigits[byte & 0x0F];
    } else {
      query += c;
    }
  }
  return query;
}

// Malformed escapes are kept as they are instead of being rejected, so "100%" and "%zz" come back
// unchanged.
std::string queryToLink(const std::string& query) {
  std::string link;
  link.reserve(query.size());
  std::size_t pos = 0;
  while (pos < query.size()) {
    const auto percent = query.find('%', pos);
    if (percent == std::string::npos) {
      link.append(query, pos);
      break;
    }
    link.append(query, pos, percent - pos);
    // Fewer than two characters follow the percent sign, so no escape can start here or later.
    // This check also keeps the two reads below within the string.
    if (query.size() - percent < 3) {
      link.append(query, percent);
      break;
    }
    const int high = hexValue(query[percent + 1]);
    const int low = hexValue(query[percent + 2]);
    if (high >= 0 && low >= 0) {
      link += static_cast<char>(high * 16 + low);
      pos = percent + 3;
    } else {
      // Only the percent sign is consumed, since the next character may start a valid escape:
      // "%%41" gives "%A".
      link += '%';
      pos = percent + 1;
    }
  }
  return link;
}

// Ampersands are decoded first, so a doubly encoded "&amp;lt;" turns into "&lt;" and then, in a
// later step, into "&#60;".
std::string entityNameToNumber(const std::string& text) {
  static constexpr std::array<Replacement, 7> steps{{
      {"&amp;", "&"},
      {"&Omega;", "&#937;"},
      {"&deg;", "&#176;"},
      {"&Theta;", "&#952;"},
      {"&plusmn;", "&#177;"},
      {"&lt;", "&#60;"},
      {"&gt;", "&#62;"},
  }};
  auto result = text;
  replaceAllInOrder(result, steps);
  return result;
}

std::string entityNumberToTxt(const std::string& text) {
  static constexpr std::array<Replacement, 11> steps{{
      {"&#8201;", " "},
      {"&#178;", "^2"},
      {"&#179;", "^3"},
      {"&#956;", "u"},
      {"&#60;", "<"},
      {"&#62;", ">"},
      {"&#38;", "&"},
      {"&#8486;", "Ohm"},
      {"&#43;", "+"},
      {"&#8722;", "-"},
      {"&#215;", "x"},
  }};
  auto result = text;
  replaceAllInOrder(result, steps);
  return result;
}

// Plain text search rather than a pattern built from the unit: units such as "m/s^2", "(a.u.)" or
// "$" must neither be read as pattern syntax nor as replacement-format syntax.
std::string replaceUnit(const std::string& text, const std::string& oldUnit, const std::string& newUnit) {
  // Only the first occurrence of the old unit in parentheses is replaced. With "V" and "mV", "U
  // (V) [1]" becomes "U (mV)"; a label without the old unit, such as "U [1]", gets the new one
  // appended after its index is removed.
  const auto unitInParentheses = "(" + oldUnit + ")";
  const auto at = text.find(unitInParentheses);
  if (at == std::string::npos) {
    return removeIndexSuffix(text) + " (" + newUnit + ")";
  }
  auto label = text.substr(0, at);
  // For a label that is blank or empty the search gives npos, and npos + 1 wraps to 0, so the
  // whole label is erased.
  label.erase(label.find_last_not_of(' ') + 1);
  return removeIndexSuffix(label + " (" + newUnit + ")" + text.substr(at + unitInParentheses.size()));
}

bool isValidUtf8(std::string::const_iterator begin, std::string::const_iterator end) {
  while (begin != end) {
    const auto length = utf8::sequenceLength(static_cast<unsigned char>(*begin));
    // Checking the remaining length first keeps the inner loop from stepping past the end when the
    // text stops inside a sequence.
    if (length == 0 || static_cast<std::size_t>(end - begin) < length) {
      return false;
    }
    ++begin;
    for (std::size_t i = 1; i < length; ++i, ++begin) {
      if (!utf8::isContinuation(static_cast<unsigned char>(*begin))) {
        return false;
      }
    }
  }
  return true;
}

bool isValidUtf8(const std::string& text) {
  return isValidUtf8(text.begin(), text.end());
}

bool isPureAscii(const std::string& text) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass as ASCII without the
    // cast.
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

namespace base64 {

std::string encode(std::span<const unsigned char> bytes) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  // Every started group of three bytes gives four characters: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  encoded.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    encoded += alphabet[(group >> 18) & 0x3F];
    encoded += alphabet[(group >> 12) & 0x3F];
    encoded += alphabet[(group >> 6) & 0x3F];
    encoded += alphabet[group & 0x3F];
  }
  const auto rest = bytes.size() - i;
  // One leftover byte fills two characters, the second padded with zero bits: "M" (0x4D) splits
  // into 19 and 16, giving "TQ==".
  if (rest == 1) {
    const unsigned group = bytes[i] << 16;
    encoded += alphabet[(group >> 18) & 0x3F];
    encoded += alphabet[(group >> 12) & 0x3F];
    encoded += "==";
  } else if (rest == 2) {
    const unsigned group = (bytes[i] << 16) | (bytes[i + 1] << 8);
    encoded += alphabet[(group >> 18) & 0x3F];
    encoded += alphabet[(group >> 12) & 0x3F];
    encoded += alphabet[(group >> 6) & 0x3F];
    encoded += '=';
  }
  return encoded;
}

}  // namespace base64

void escapeStringForJson(std::string& text) {
  // The backslash comes first; later it would double the backslashes that the other entries
  // insert.
  static constexpr std::array<Replacement, 7> jsonEscapes{{
      {"\\", "\\\\"},
      {"\"", "\\\""},
      {"\n", "\\n"},
      {"\b", "\\b"},
      {"\f", "\\f"},
      {"\r", "\\r"},
      {"\t", "\\t"},
  }};
  replaceAllInOrder(text, jsonEscapes);
  // XML decoding of the attribute must yield an escaped quote, not a bare one that ends the JSON
  // string.
  static const auto& quoteReference = *new boost::regex("&((#0*34)|(#x0*22)|(quot));", boost::regex::icase);
  text = boost::regex_replace(text, quoteReference,
                              [](const boost::smatch& match) { return "\\" + match.str(); });
  // This must follow the reference step above, which would otherwise match these new references
  // and put a second backslash before them. A bare quote thus ends as a backslash followed by
  // "&#0034;".
  boost::replace_all(text, "\"", "&#0034;");
}

std::string escapeStringForMatlab(std::string text) {
  static constexpr std::array<Replacement, 3> steps{{{"\\", "\\\\"}, {"'", "''"}, {"%", "%%"}}};
  replaceAllInOrder(text, steps);
  // The control characters come after the backslash step, so a newline ends as \n with a single
  // backslash.
  replaceAllInOrder(text, controlEscapes);
  return text;
}

std::string escapeStringForPython(std::string text) {
  static constexpr std::array<Replacement, 3> steps{{{"\\", "\\\\"}, {"'", "\\'"}, {"\"", "\\\""}}};
  replaceAllInOrder(text, steps);
  replaceAllInOrder(text, controlEscapes);
  return text;
}

std::string escapeStringForCsharp(std::string text) {
  // The explicit length of 1 is needed because a view built from the C string alone would stop at
  // the null character and be empty.
  static constexpr std::array<Replacement, 4> steps{
      {{"\\", "\\\\"}, {"'", "\\'"}, {"\"", "\\\""}, {std::string_view("\0", 1), "\\0"}}};
  replaceAllInOrder(text, steps);
  replaceAllInOrder(text, controlEscapes);
  return text;
}

void quote(std::string& text) {
  // Inner quotes are escaped before the outer pair is added, so the enclosing quotes stay bare.
  boost::replace_all(text, "\"", "\\\"");
  text.insert(text.begin(), '"');
  text += '"';
}

void truncateUtf8Safe(std::string& text, std::size_t limit) {
  if (text.size() <= limit) {
    return;
  }
  auto cut = limit;
  // A continuation byte at the limit means that the cut may split a character. The code walks back
  // to the lead byte and cuts there if the sequence reaches past the limit: "a" followed by the
  // two-byte "é", limited to 2, keeps only "a". Stray continuation bytes that belong to no such
  // sequence are cut at the limit.
  if (limit != 0 && utf8::isContinuation(static_cast<unsigned char>(text[limit]))) {
    auto lead = limit;
    while (lead > 0 && utf8::isContinuation(static_cast<unsigned char>(text[lead - 1]))) {
      --lead;
    }
    if (lead > 0) {
      --lead;
      const auto length = utf8::sequenceLength(static_cast<unsigned char>(text[lead]));
      if (length >= 2 && limit - lead < length) {
        cut = lead;
      }
    }
  }
  text.resize(cut);
}

std::string toSuperscript(const std::string& text) {
  // A table is needed because the code points for 1, 2 and 3 lie apart from those of the other
  // digits. Characters without a branch below are dropped.
  static constexpr std::array<std::string_view, 10> digits{"&#8304;", "&#185;",  "&#178;",  "&#179;",
                                                           "&#8308;", "&#8309;", "&#8310;", "&#8311;",
                                                           "&#8312;", "&#8313;"};
  std::string result;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      result += digits[c - '0'];
    } else if (c == '+') {
      result += "&#8314;";
    } else if (c == '-') {
      result += "&#8315;";
    } else if (c == '.') {
      result += "&#183;";
    }
  }
  return result;
}

std::string toSubscript(const std::string& text) {
  std::string result;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      // The digit itself completes the code point, as the subscripts run from 8320 to 8329: '2'
      // gives "&#8322;".
      result += "&#832";
      result += c;
      result += ';';
    }
  }
  return result;
}

std::string toSubscript(long long number) {
  return toSubscript(std::to_string(number));
}

}  // namespace vornak
