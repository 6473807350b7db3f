#pragma once

// A type-erased callable that, unlike std::function, accepts move-only targets (lambdas owning a
// kj::Own, a promise fulfiller or a unique_ptr), so work items and continuations can carry them.

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace vornak::utils::ts {

template <typename Signature>
class MoveOnlyFunction;

// Owns its target and destroys it with itself, on the thread that destroys or reassigns the
// function. A target that fits `inlineSize` and moves without throwing lives inside the function;
// a larger one on the heap. Functions are handed between threads (work items, continuations, posted
// callbacks): one allocated by the sender and freed by the receiver makes the two threads share the
// allocator's locks, and a contended lock puts a thread to sleep for far longer than the call
// takes. Not synchronised: one thread at a time may call or move it. Calling an empty function
// throws std::bad_optional_access; so does calling a moved-from one, which is empty.
template <typename R, typename... Args>
class MoveOnlyFunction<R(Args...)> {
 public:
  static constexpr std::size_t inlineSize = 176;

  MoveOnlyFunction() noexcept = default;
  MoveOnlyFunction(std::nullptr_t) noexcept {}
  // Takes over `f` (moved, or copied from an lvalue). A null function pointer gives an empty
  // function, so that calling it reports the emptiness instead of jumping to address 0.
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, MoveOnlyFunction> &&
             std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
  MoveOnlyFunction(F&& f) {
    using Target = std::decay_t<F>;
    if constexpr (std::is_pointer_v<Target> || std::is_member_pointer_v<Target>) {
      if (f == nullptr) {
        return;
      }
    }
    if constexpr (fitsInline<Target>) {
      ::new (static_cast<void*>(storage_.buffer)) Target(std::forward<F>(f));
      operations_ = &inlineOperations<Target>;
    } else {
      storage_.heap = new Target(std::forward<F>(f));
      operations_ = &heapOperations<Target>;
    }
  }
  MoveOnlyFunction(MoveOnlyFunction&& other) noexcept { take(other); }
  MoveOnlyFunction& operator=(MoveOnlyFunction&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  MoveOnlyFunction(const MoveOnlyFunction&) = delete;
  MoveOnlyFunction& operator=(const MoveOnlyFunction&) = delete;
  ~MoveOnlyFunction() { reset(); }

  explicit operator bool() const noexcept { return operations_ != nullptr; }

  // Not const: the target may change its own state (a one-shot fulfiller, a moved-out capture).
  R operator()(Args... args) {
    if (operations_ == nullptr) {
      throw std::bad_optional_access();
    }
    return operations_->call(storage_, std::forward<Args>(args)...);
  }

 private:
  union Storage {
    alignas(std::max_align_t) unsigned char buffer[inlineSize];
    void* heap;
  };

  struct Operations {
    R (*call)(Storage& storage, Args&&... args);
    // Moves the target from `from` into the empty `to`, leaving `from` empty.
    void (*relocate)(Storage& from, Storage& to) noexcept;
    void (*destroy)(Storage& storage) noexcept;
  };

  template <typename F>
  static constexpr bool fitsInline = sizeof(F) <= inlineSize && alignof(F) <= alignof(std::max_align_t) &&
                                     std::is_nothrow_move_constructible_v<F>;

  template <typename F>
  static F& inlineTarget(Storage& storage) noexcept {
    return *std::launder(reinterpret_cast<F*>(storage.buffer));
  }

  template <typename F>
  static R invoke(F& target, Args&&... args) {
    if constexpr (std::is_void_v<R>) {
      std::invoke(target, std::forward<Args>(args)...);
    } else {
      return std::invoke(target, std::forward<Args>(args)...);
    }
  }

  template <typename F>
  static constexpr Operations inlineOperations{
      [](Storage& storage, Args&&... args) -> R {
        return invoke(inlineTarget<F>(storage), std::forward<Args>(args)...);
      },
      [](Storage& from, Storage& to) noexcept {
        F& target = inlineTarget<F>(from);
        ::new (static_cast<void*>(to.buffer)) F(std::move(target));
        target.~F();
      },
      [](Storage& storage) noexcept { inlineTarget<F>(storage).~F(); }};

  template <typename F>
  static constexpr Operations heapOperations{
      [](Storage& storage, Args&&... args) -> R {
        return invoke(*static_cast<F*>(storage.heap), std::forward<Args>(args)...);
      },
      [](Storage& from, Storage& to) noexcept { to.heap = from.heap; },
      [](Storage& storage) noexcept { delete static_cast<F*>(storage.heap); }};

  void take(MoveOnlyFunction& other) noexcept {
    if (other.operations_ != nullptr) {
      other.operations_->relocate(other.storage_, storage_);
      operations_ = std::exchange(other.operations_, nullptr);
    }
  }

  void reset() noexcept {
    if (auto* operations = std::exchange(operations_, nullptr)) {
      operations->destroy(storage_);
    }
  }

  const Operations* operations_ = nullptr;
  Storage storage_;
};

}  // namespace vornak::utils::ts
