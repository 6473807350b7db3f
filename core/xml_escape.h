#pragma once

// Makes text safe for XML character data and attribute values, turns numeric character references
// back into UTF-8, and shortens escaped text without cutting an entity or a UTF-8 sequence. Pure
// functions; the compiled patterns they share are built once and never destroyed, so any thread
// may call them, also during process exit.
//
// A numeric character reference here is "&#" decimal digits ";" or "&#x" hex digits ";" (the "x"
// in lower case only).

#include <cstddef>
#include <string>

namespace vornak {

// "&" that does not begin "&gt;", "&lt;", "&amp;", "&quot;" or a numeric reference becomes
// "&amp;" ("&apos;" is not recognised), then "<" and ">" become "&lt;" and "&gt;". Quotes are left
// alone.
void xmlEscapeCritical(std::string& text);

// Replaces every non-ASCII character by one decimal reference to its code point, at least three
// digits ("é" becomes "&#233;", U+1F600 "&#128512;"); ASCII is copied unchanged. A byte that does
// not belong to a well-formed UTF-8 sequence is written as a reference to its own value, as if the
// text were Latin-1, so no byte is lost and valid text around it is unaffected.
void xmlEscapeUtf8Critical(std::string& text);

// Decodes numeric references into UTF-8. A high surrogate directly followed by a low surrogate
// becomes the one character they encode; any other surrogate is kept as text. References that
// would decode to a control character below 32 or a surrogate and are still present afterwards
// (kept surrogates, or references assembled from decoded text such as "&#38;#1;") get their "&"
// escaped as "&amp;". A reference beyond U+10FFFF is dropped; named entities are never decoded.
void xmlUnescape(std::string& text);
std::string xmlUnescapeCopy(std::string text);

// Cuts `text` to at most `limit` bytes: an entity ("&amp;", "&lt;", "&gt;", "&quot;", "&apos;" or
// a numeric reference) that would be cut is dropped whole, otherwise the cut keeps UTF-8
// sequences whole (truncateUtf8Safe).
void truncateXmlSafe(std::string& text, std::size_t limit);

}  // namespace vornak
