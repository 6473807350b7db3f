#pragma once

// Strong typedefs: a value of `T` that only converts to and from its own `TypedValue` instance, so
// that a client id is never passed where a server id or a node path is expected.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace vornak {

// Holds exactly one `T` and nothing else; `Tag` is an empty type whose only job is to make two
// instances over the same `T` distinct types. Copied, moved, compared and hashed as `T` is. A
// plain value: no lock, usable on any thread as `T` is.
template <typename T, typename Tag>
class TypedValue {
 public:
  using ValueType = T;

  // Value-initialises `T` (0, false, the empty string), so instances can be map values and the
  // first alternative of a variant.
  constexpr TypedValue() = default;
  constexpr explicit TypedValue(T value) noexcept(std::is_nothrow_move_constructible_v<T>)
      : value_(std::move(value)) {}

  constexpr const T& value() const& noexcept { return value_; }
  constexpr T&& value() && noexcept { return std::move(value_); }

  friend constexpr bool operator==(const TypedValue&, const TypedValue&) = default;
  friend constexpr auto operator<=>(const TypedValue&, const TypedValue&) = default;

  // Written exactly as `T` is, so a `bool` honours the stream's boolalpha flag ("1"/"0" without).
  friend std::ostream& operator<<(std::ostream& out, const TypedValue& typed) { return out << typed.value_; }

 private:
  T value_{};
};

// A node path of the data server's tree; client exceptions print it in their messages.
struct PathTag {};
using NodePath = TypedValue<std::string, PathTag>;

// Ids of the clients and servers of one context, drawn from the one counter of its worker; distinct
// types, so that a client id is never used to remove a server.
struct ClientIdTag {};
struct ServerIdTag {};
using ClientId = TypedValue<std::uint64_t, ClientIdTag>;
using ServerId = TypedValue<std::uint64_t, ServerIdTag>;

}  // namespace vornak

template <typename T, typename Tag>
struct std::hash<vornak::TypedValue<T, Tag>> {
  std::size_t operator()(const vornak::TypedValue<T, Tag>& typed) const
      noexcept(noexcept(std::hash<T>{}(std::declval<const T&>()))) {
    return std::hash<T>{}(typed.value());
  }
};

// Formats the held value with `T`'s own formatter and format spec: a path prints as its
// text (fill, alignment, width and precision as for strings), an id as its number.
template <typename T, typename Tag, typename Char>
  requires fmt::is_formattable<T, Char>::value
struct fmt::formatter<vornak::TypedValue<T, Tag>, Char> : fmt::formatter<T, Char> {
  template <typename FormatContext>
  auto format(const vornak::TypedValue<T, Tag>& typed, FormatContext& ctx) const -> decltype(ctx.out()) {
    return fmt::formatter<T, Char>::format(typed.value(), ctx);
  }
};
