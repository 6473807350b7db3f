#pragma once
// Naming the calling thread for the log, for the operating system and for `currentThreadName`.
// Both functions act on the calling thread only and never throw.

#include <string>

namespace vornak {

// Gives the whole name to the log (only a thread's first logging name sticks), the first 15 bytes
// to the operating system (the cut may split a multi-byte character), and keeps the whole name for
// `currentThreadName`. A failure is logged at debug level and skips the remaining steps.
void setThreadName(const std::string& name) noexcept;

// The whole name last given to `setThreadName` on this thread; otherwise the operating system's name
// of the thread (possibly empty), or empty when that cannot be read.
std::string currentThreadName() noexcept;

}  // namespace vornak
