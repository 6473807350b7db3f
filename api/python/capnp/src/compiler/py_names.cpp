#include "api/python/capnp/src/compiler/py_names.h"

#include "core/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace vornak::python::detail {
namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiAlnum(char c) { return isAsciiLetter(c) || isAsciiDigit(c); }
char toUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The part of a display name that names the node inside its file. A node of a file whose name does
// not end in ".capnp" has no such separator and keeps its whole display name.
std::string_view scopedName(std::string_view displayName) {
  constexpr std::string_view separator = ".capnp:";
  const auto at = displayName.find(separator);
  return at == std::string_view::npos ? displayName : displayName.substr(at + separator.size());
}

bool isCapnpLibraryNode(std::string_view displayName) { return displayName.starts_with("capnp/"); }

}  // namespace

std::string convertDisplayName(const std::string& displayName) {
  std::string source(isCapnpLibraryNode(displayName) ? "Capnp" : "");
  source += scopedName(displayName);

  // A separator in front of a letter is dropped and the letter upper-cased, left to right.
  std::string name;
  name.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (!isAsciiAlnum(source[i]) && i + 1 < source.size() && isAsciiLetter(source[i + 1])) {
      name += toUpper(source[i + 1]);
      ++i;
    } else {
      name += source[i];
    }
  }

  // Whatever a display name may hold, the class statement must parse.
  std::replace_if(name.begin(), name.end(), [](char c) { return !isAsciiAlnum(c) && c != '_'; }, '_');
  if (!name.empty() && isAsciiDigit(name.front())) {
    name.insert(name.begin(), '_');
  }
  if (isPythonKeyword(name)) {
    name += '_';
  }
  return name;
}

std::string convertConstName(const std::string& displayName) {
  std::string source(isCapnpLibraryNode(displayName) ? "Capnp." : "");
  source += scopedName(displayName);

  // Split camelCase: "maxValue" -> "max_Value", left to right without overlap.
  std::string split;
  split.reserve(source.size() * 2);
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    const bool lowerOrDigit = (c >= 'a' && c <= 'z') || isAsciiDigit(c);
    if (lowerOrDigit && i + 1 < source.size() && source[i + 1] >= 'A' && source[i + 1] <= 'Z') {
      split += c;
      split += '_';
      split += source[i + 1];
      ++i;
    } else {
      split += c;
    }
  }

  // Every run of other characters becomes one "_"; letters are upper-cased.
  std::string name;
  name.reserve(split.size() + 1);
  for (const char c : split) {
    if (isAsciiAlnum(c)) {
      name += toUpper(c);
    } else if (name.empty() || name.back() != '_') {
      name += '_';
    }
  }
  if (!name.empty() && isAsciiDigit(name.front())) {
    name.insert(name.begin(), '_');
  }
  return name;
}

bool isPythonKeyword(std::string_view name) {
  static constexpr std::array<std::string_view, 35> keywords{
      "False",  "None",     "True",   "and",    "as",     "assert", "async",
      "await",  "break",    "class",  "continue", "def",  "del",    "elif",
      "else",   "except",   "finally", "for",   "from",   "global", "if",
      "import", "in",       "is",     "lambda", "nonlocal", "not",  "or",
      "pass",   "raise",    "return", "try",    "while",  "with",   "yield"};
  return std::find(keywords.begin(), keywords.end(), name) != keywords.end();
}

std::string escapePythonText(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '\t': escaped += "\\t"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '"': escaped += "\\\""; break;
      case '\\': escaped += "\\\\"; break;
      default:
        if (byte >= 0x80) {
          if (auto end = i; utf8::decode(text, end)) {
            escaped.append(text.substr(i, end - i));
            i = end;
            continue;
          }
          escaped += fmt::format("\\x{:02x}", byte);
        } else if (byte < 0x20 || byte == 0x7F) {
          escaped += fmt::format("\\x{:02x}", byte);
        } else {
          escaped += static_cast<char>(byte);
        }
    }
    ++i;
  }
  return escaped;
}

std::string quotePythonText(std::string_view text) { return "\"" + escapePythonText(text) + "\""; }

}  // namespace vornak::python::detail
