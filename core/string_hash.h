#pragma once

// A transparent hash for hashed containers keyed by std::string: used with std::equal_to<>, they
// accept a std::string_view or a C string as lookup key without building a temporary string.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vornak {

// Stateless; every overload gives std::hash<std::string_view> of the same characters, so equal
// texts hash equally whatever type carries them.
struct StringHash {
  using is_transparent = void;

  std::size_t operator()(const char* text) const noexcept { return hash(text); }
  std::size_t operator()(std::string_view text) const noexcept { return hash(text); }
  std::size_t operator()(const std::string& text) const noexcept { return hash(text); }

 private:
  static std::size_t hash(std::string_view text) noexcept { return std::hash<std::string_view>{}(text); }
};

}  // namespace vornak
