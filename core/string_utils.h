#pragma once

// Text rewriting for particular consumers: query strings, HTML entities, unit labels, string
// literals of other languages, log fields and XML character references. Every function is a pure
// function of its arguments, holds no lock and may run on any thread; the few compiled patterns
// are built once and never destroyed, so threads still running at process exit may use them.
//
// Most functions are fixed, ordered sequences of replace-all steps (case-sensitive, left to right,
// replaced text is never examined again); the order is part of each function's contract.

#include <cstddef>
#include <span>
#include <string>

namespace vornak {

// Percent-encodes exactly these characters, each at most once, as "%" and two upper-case hex
// digits: LF, TAB, CR, space and  " # $ % & + , / : ; < = > ? @ [ \ ] ^ ` { | }
// Everything else, bytes of 0x80 and above included, passes unchanged; queryToLink reverses it.
std::string linkToQuery(const std::string& link);

// Decodes "%" followed by two hex digits (either case) in one left-to-right pass; decoded bytes are
// not decoded again. A "%" without two hex digits after it is copied as it is.
std::string queryToLink(const std::string& query);

// "&amp;" to "&" first, then the named entities Omega, deg, Theta, plusmn, lt and gt to their
// decimal references, in that order (so "&amp;lt;" becomes "&#60;").
std::string entityNameToNumber(const std::string& text);

// A fixed set of decimal references to plain text: thin space to a blank, superscript two and three
// to "^2" and "^3", micro to "u", "<", ">", "&", Ohm to "Ohm", "+", minus to "-", times to "x".
// Other references pass unchanged.
std::string entityNumberToTxt(const std::string& text);

// Rewrites the unit of a label such as "Amplitude (V) [1]". If `oldUnit` occurs in parentheses,
// the first such occurrence, with the blanks before it, becomes " (" + newUnit + ")"; otherwise
// " (" + newUnit + ")" is appended. Trailing bracketed indices ("[1]", " [2][3]") are removed in
// both cases. Both units are taken as plain text.
std::string replaceUnit(const std::string& text, const std::string& oldUnit, const std::string& newUnit);

// Structural UTF-8 check: lead bytes and the number of continuation bytes only (overlong forms,
// encoded surrogates and values above U+10FFFF pass). The empty text is valid.
bool isValidUtf8(std::string::const_iterator begin, std::string::const_iterator end);
bool isValidUtf8(const std::string& text);

// True when every byte is below 0x80; true for the empty text.
bool isPureAscii(const std::string& text);

namespace base64 {

// Standard alphabet with "=" padding and no line breaks (RFC 4648); empty input gives "".
std::string encode(std::span<const unsigned char> bytes);

}  // namespace base64

// Escapes a JSON string body that is then placed in an XML attribute value: backslash, double
// quote, LF, BS, FF, CR and TAB as JSON escapes; an XML reference to the double quote ("&#34;",
// "&#x22;", "&quot;", any case and leading zeros) gets a backslash before it; finally every double
// quote becomes "&#0034;". Other control characters pass unchanged.
void escapeStringForJson(std::string& text);

// Escape a text for a string literal of the language, without adding the surrounding quotes. The
// backslash is always doubled first. MATLAB doubles single quotes and "%"; Python and C# put a
// backslash before single and double quotes; C# alone also escapes NUL as "\0". All three then
// escape BEL, BS, FF, LF, CR, TAB and VT.
std::string escapeStringForMatlab(std::string text);
std::string escapeStringForPython(std::string text);
std::string escapeStringForCsharp(std::string text);

// Puts a backslash before every double quote and encloses the text in double quotes; backslashes
// are not escaped.
void quote(std::string& text);

// Cuts `text` to at most `limit` bytes without ending inside a UTF-8 sequence that started within
// the kept part.
void truncateUtf8Safe(std::string& text, std::size_t limit);

// Superscript character references for "+", "-", ".", and the digits; every other character is
// dropped.
std::string toSuperscript(const std::string& text);

// Subscript character references for the digits; every other character, a sign included, is
// dropped.
std::string toSubscript(const std::string& text);
std::string toSubscript(long long number);

}  // namespace vornak
