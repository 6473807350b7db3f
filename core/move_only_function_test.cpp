/*
 * Follows callable targets from construction through calls and moves to destruction. Ownership is
 * watched from outside: a shared_ptr captured by the target has a use count of 2 while one target
 * lives and 1 once it is gone. A templated helper runs one sequence of moves for targets of
 * different size and move behaviour, so inline and heap storage face the same expectations.
 */
#include "core/move_only_function.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace vornak::utils::ts {
namespace {

TEST(MoveOnlyFunctionTest, HoldsMoveOnlyTargetAndPassesArgumentsThrough) {
  auto owned = std::make_unique<int>(40);
  // Both the capture and the second parameter are move-only, so this compiles only if neither is
  // copied on the way; 40 + 1 + 1 gives 42.
  MoveOnlyFunction<int(int, std::unique_ptr<int>)> add(
      [owned = std::move(owned)](int a, std::unique_ptr<int> b) { return *owned + a + *b; });
  EXPECT_EQ(add(1, std::make_unique<int>(1)), 42);
}

TEST(MoveOnlyFunctionTest, CallingEmptyOrMovedFromFunctionThrowsBadOptionalAccess) {
  MoveOnlyFunction<void()> empty;
  EXPECT_FALSE(empty);
  EXPECT_THROW(empty(), std::bad_optional_access);

  int calls = 0;
  MoveOnlyFunction<void()> source([&calls]() { ++calls; });
  MoveOnlyFunction<void()> target(std::move(source));
  EXPECT_FALSE(source);  // NOLINT(bugprone-use-after-move): the moved-from state is the contract
  EXPECT_THROW(source(), std::bad_optional_access);
  target();
  EXPECT_EQ(calls, 1);

  void (*nullPointer)() = nullptr;
  // A typed null pointer selects the templated constructor and its null check; a bare nullptr
  // would take the nullptr_t overload.
  MoveOnlyFunction<void()> fromNull(nullPointer);
  EXPECT_FALSE(fromNull);
  EXPECT_THROW(fromNull(), std::bad_optional_access);
}

TEST(MoveOnlyFunctionTest, TargetIsDestroyedWithTheFunctionOrOnReassignment) {
  auto tracker = std::make_shared<int>(0);
  {
    MoveOnlyFunction<void()> holder([tracker]() {});
    EXPECT_EQ(tracker.use_count(), 2);
    // nullptr becomes a temporary empty function, and the move assignment destroys the old target
    // before it finds nothing to take.
    holder = nullptr;
    EXPECT_EQ(tracker.use_count(), 1);
    holder = [tracker]() {};
    EXPECT_EQ(tracker.use_count(), 2);
  }
  EXPECT_EQ(tracker.use_count(), 1);
}

TEST(MoveOnlyFunctionTest, ReferenceArgumentsReachTheTarget) {
  MoveOnlyFunction<void(std::string&)> append([](std::string& text) { text += "!"; });
  std::string text = "hi";
  append(text);
  EXPECT_EQ(text, "hi!");
}

// Targets of every kind survive moves of their function with their state, and are destroyed once:
// small ones live inside the function, large ones and ones whose move may throw on the heap.
template <typename Extra>
void checkTargetMovesAndIsDestroyedOnce() {
  auto tracker = std::make_shared<int>(0);
  {
    MoveOnlyFunction<int()> first([tracker, extra = Extra{}, calls = 0]() mutable {
      static_cast<void>(extra);  // there only for its size and its move
      return ++calls;
    });
    EXPECT_EQ(first(), 1);
    MoveOnlyFunction<int()> second(std::move(first));
    // The count goes on from 1, so the closure's own state came along with the move.
    EXPECT_EQ(second(), 2);
    MoveOnlyFunction<int()> third;
    third = std::move(second);
    EXPECT_EQ(third(), 3);
    EXPECT_EQ(tracker.use_count(), 2);
  }
  EXPECT_EQ(tracker.use_count(), 1);
}

struct Large {
  char bytes[1024] = {};
};

struct ThrowingMove {
  ThrowingMove() = default;
  ThrowingMove(ThrowingMove&&) noexcept(false) {}
};

TEST(MoveOnlyFunctionTest, SmallLargeAndThrowingMoveTargetsMoveWithTheirState) {
  checkTargetMovesAndIsDestroyedOnce<int>();
  checkTargetMovesAndIsDestroyedOnce<Large>();
  checkTargetMovesAndIsDestroyedOnce<ThrowingMove>();
}

}  // namespace
}  // namespace vornak::utils::ts
