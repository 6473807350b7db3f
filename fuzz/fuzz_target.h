#pragma once

// What every fuzz target shares: the input as the parsers take it, and the failures that count as
// the parser's own answer to bad input. Any other exception leaves the target and is reported as a
// crash, since the parsers promise only these two kinds.

#include "core/exception.h"

#include <kj/common.h>
#include <kj/exception.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vornak::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline kj::ArrayPtr<const kj::byte> asBytes(const std::uint8_t* data, std::size_t size) {
  return {data, size};
}

// Runs `parse`, absorbing the refusals of bad input.
template <typename Parse>
void refusalsAllowed(Parse&& parse) {
  try {
    parse();
  } catch (const Exception&) {
  } catch (const kj::Exception&) {
  }
}

}  // namespace vornak::fuzz
