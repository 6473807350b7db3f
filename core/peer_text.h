#pragma once

// Text that a peer sent, made fit to be quoted in an error message or a log record. A peer's text
// (an HTTP header value, a name, a version, a reason) may hold terminal control sequences that would
// clear the screen or hide text where the message is printed, bytes that are no UTF-8, or megabytes
// that would make the message itself a burden; quoted through `escapePeerText`, it can do none of
// that. The text of an error that the system passes on (a Python error's message, the reason a peer
// gave for a failed call) goes through `escapeErrorText`, the same escaping, so that every record
// and error text stays one line. Pure functions of their arguments: any thread, no lock, no state.

#include <cstddef>
#include <string>
#include <string_view>

namespace vornak {

// The most bytes of escaped text that `escapePeerText` keeps before the mark that it cut the rest.
inline constexpr std::size_t peerTextLimit = 512;

// The text as it may be quoted. Well-formed UTF-8 stays as it is (quotes and braces included),
// except for the control characters and the backslash, which become escapes as Python writes them:
// "\t", "\n", "\r", "\\", "\xNN" for any other character below 0x20 and for DEL, and "\u0080" to
// "\u009f" for the C1 controls. Every byte that is not part of a well-formed UTF-8 sequence becomes
// "\xNN" too. When the escaped text would be longer than `peerTextLimit` bytes, it ends before the
// first character or escape that does not fit, followed by "... (cut, N bytes in all)", N being
// the length of `text` in bytes. Throws only on memory exhaustion.
std::string escapePeerText(std::string_view text);

// The text of an error made one line, escaped as `escapePeerText` does but never cut, and with its
// backslashes as they are: such a text often passes through several hands before it is shown (a
// served call's Python error is quoted by the server's record, sent to the caller and quoted by the
// caller's error), and escaped again it reads the same, its escapes being printable ASCII. A text
// without control characters and bytes that are no UTF-8 is returned as it is, so the messages that
// programs match keep reading as they always did; the price is that an escape cannot be told from
// the same characters written out. Throws only on memory exhaustion.
std::string escapeErrorText(std::string_view text);

}  // namespace vornak
