#pragma once

// A type-erased callable that, unlike std::function, accepts move-only targets (lambdas owning a
// kj::Own, a promise fulfiller or a unique_ptr), so work items and continuations can carry them.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vornak::utils::ts {

template <typename Signature>
class MoveOnlyFunction;

// Owns its target on the heap and destroys it with itself, on the thread that destroys or
// reassigns the function. Not synchronised: one thread at a time may call or move it. Calling an
// empty function throws std::bad_optional_access; so does calling a moved-from one, which is empty.
template <typename R, typename... Args>
class MoveOnlyFunction<R(Args...)> {
 public:
  MoveOnlyFunction() noexcept = default;
  MoveOnlyFunction(std::nullptr_t) noexcept {}

  // Takes over `f` (moved, or copied from an lvalue). A null function pointer gives an empty
  // function, so that calling it reports the emptiness instead of jumping to address 0.
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, MoveOnlyFunction> &&
             std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
  MoveOnlyFunction(F&& f) {
    if constexpr (std::is_pointer_v<std::decay_t<F>> || std::is_member_pointer_v<std::decay_t<F>>) {
      if (f == nullptr) {
        return;
      }
    }
    target_ = std::make_unique<Holder<std::decay_t<F>>>(std::forward<F>(f));
  }

  MoveOnlyFunction(MoveOnlyFunction&&) noexcept = default;
  MoveOnlyFunction& operator=(MoveOnlyFunction&&) noexcept = default;
  MoveOnlyFunction(const MoveOnlyFunction&) = delete;
  MoveOnlyFunction& operator=(const MoveOnlyFunction&) = delete;
  ~MoveOnlyFunction() = default;

  explicit operator bool() const noexcept { return target_ != nullptr; }

  // Not const: the target may change its own state (a one-shot fulfiller, a moved-out capture).
  R operator()(Args... args) {
    if (!target_) {
      throw std::bad_optional_access();
    }
    return target_->call(std::forward<Args>(args)...);
  }

 private:
  struct Callable {
    virtual ~Callable() = default;
    virtual R call(Args&&... args) = 0;
  };

  template <typename F>
  struct Holder final : Callable {
    template <typename G>
    explicit Holder(G&& g) : f(std::forward<G>(g)) {}
    R call(Args&&... args) override {
      if constexpr (std::is_void_v<R>) {
        std::invoke(f, std::forward<Args>(args)...);
      } else {
        return std::invoke(f, std::forward<Args>(args)...);
      }
    }
    F f;
  };

  std::unique_ptr<Callable> target_;
};

}  // namespace vornak::utils::ts
