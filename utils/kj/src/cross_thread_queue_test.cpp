/*
 * Drives a queue that other threads push into and whose pops are promises waited for on the test's
 * own event loop. Polling a pop before the push makes sure it is really waiting, since `poll` runs
 * the loop without blocking. Items carry a shared counter, which lets the tests tell a delivered
 * item from a dropped one and see when it was destroyed. The later tests cover the end of the
 * queue, where pushes are refused and pops fail, and the reuse of a batch's storage.
 */
#include "vornak/utils/kj/cross_thread_queue.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/scope_exit.h"
#include "vornak/utils/kj/async.h"

namespace vornak::kj_asio {
namespace {

// A move-only item that counts its destructions, to see what `close` drops.
struct Item {
  Item(int value, std::shared_ptr<std::atomic<int>> destroyed)
      : value(value), destroyed(std::move(destroyed)) {}
  Item(Item&&) = default;
  Item& operator=(Item&&) = default;
  // A moved-from item has a null pointer and is not counted, so an item that travels through the
  // queue counts once, where its last holder lets it go.
  ~Item() {
    if (destroyed) {
      ++*destroyed;
    }
  }

  int value;
  std::shared_ptr<std::atomic<int>> destroyed;
};

using Queue = CrossThreadQueue<Item>;

class CrossThreadQueueTest : public ::testing::Test {
 protected:
  Item item(int value) { return Item(value, destroyed); }

  // Declared first and so destroyed last: the wait scope below refers into its context, and the
  // queue goes before the loop does.
  ThreadLocalExecutor<AsyncBehavior::primary> executor;
  kj::WaitScope& waitScope = executor.waitScope();
  std::shared_ptr<Queue> queue = Queue::makeShared();
  std::shared_ptr<std::atomic<int>> destroyed = std::make_shared<std::atomic<int>>(0);
};

// The values of a batch, front to back, emptying it.
std::vector<int> valuesOf(Queue::Batch batch) {
  std::vector<int> values;
  // The value is copied out before `pop`, which destroys the item that `front` refers to.
  for (; !batch.empty(); batch.pop()) {
    values.push_back(batch.front().value);
  }
  return values;
}

TEST_F(CrossThreadQueueTest, ItemsPushedFromAnotherThreadArriveInPushOrderOneByOneOrInBatches) {
  constexpr int count = 2000;
  const std::vector<std::pair<std::string, std::function<std::vector<int>()>>> takers = {
      {"pop", [this] { return std::vector<int>{queue->pop().wait(waitScope).value}; }},
      {"popAllFrom", [this] { return valuesOf(Queue::popAllFrom(queue).wait(waitScope)); }},
  };
  for (const auto& [name, take] : takers) {
    SCOPED_TRACE(name);
    std::thread producer([this] {
      for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(queue->push(item(i)));
      }
    });
    std::vector<int> popped;
    // The producer pushes exactly `count` items, so the loop ends with the queue empty and the
    // next taker can use the same queue. A batch may hold any number of items from 1 to 2000,
    // depending on how the threads interleave.
    while (popped.size() < count) {
      const auto taken = take();
      ASSERT_FALSE(taken.empty()) << "an empty queue gives no empty batch";
      popped.insert(popped.end(), taken.begin(), taken.end());
    }
    producer.join();

    std::vector<int> expected(count);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(popped, expected);
  }
}

TEST_F(CrossThreadQueueTest, PendingPopResolvesWithTheNextPush) {
  auto pop = queue->pop();
  EXPECT_FALSE(pop.poll(waitScope));

  std::thread producer([this] { queue->push(item(7)); });
  EXPECT_EQ(pop.wait(waitScope).value, 7);
  producer.join();
}

TEST_F(CrossThreadQueueTest, TwoPendingPopsShareOnePushAndTheOtherWaitsForTheNext) {
  auto first = queue->pop();
  auto second = queue->pop();
  ASSERT_FALSE(first.poll(waitScope));
  ASSERT_FALSE(second.poll(waitScope));

  queue->push(item(1));
  const bool firstReady = first.poll(waitScope);
  const bool secondReady = second.poll(waitScope);
  ASSERT_NE(firstReady, secondReady) << "exactly one popper takes the item";

  // Which of the two gets the item is left open, so the rest of the test works with either.
  auto& winner = firstReady ? first : second;
  auto& waiting = firstReady ? second : first;
  EXPECT_EQ(winner.wait(waitScope).value, 1);

  queue->push(item(2));
  EXPECT_EQ(waiting.wait(waitScope).value, 2);
}

TEST_F(CrossThreadQueueTest, PopAllTakesEverythingQueuedInPushOrderAndLeavesLaterPushesForTheNext) {
  for (int i = 0; i < 3; ++i) {
    queue->push(item(i));
  }
  EXPECT_EQ(valuesOf(Queue::popAllFrom(queue).wait(waitScope)), (std::vector<int>{0, 1, 2}));

  auto pending = Queue::popAllFrom(queue);
  ASSERT_FALSE(pending.poll(waitScope)) << "an empty queue gives no empty batch";
  // Both pushes are finished before this thread runs its loop again, so the pending pop finds 3
  // and 4 together and returns them as one batch.
  std::thread([this] {
    queue->push(item(3));
    queue->push(item(4));
  }).join();
  EXPECT_EQ(valuesOf(pending.wait(waitScope)), (std::vector<int>{3, 4}));
  // Batches of 3 and 2 items make 5; the temporaries they were moved from add nothing.
  EXPECT_EQ(*destroyed, 5) << "each item was handed over once and destroyed once";
}

TEST_F(CrossThreadQueueTest, CloseAndTakeAllHandsOverTheQueuedItemsAndFailsPendingPops) {
  auto pending = Queue::popAllFrom(queue);
  ASSERT_FALSE(pending.poll(waitScope));
  auto result = std::async(std::launch::async, [this] {
    queue->push(item(1));
    queue->push(item(2));
    return valuesOf(queue->closeAndTakeAll());
  });
  // The pending pop may have taken the items before the queue closed: they arrive exactly once.
  std::vector<int> seen;
  // Either outcome is valid. If the pop wakes after the first push it may take {1} and leave {2}
  // for the close; if the close comes first the pop fails and {1, 2} is handed over. What the pop
  // took is older, so appending the rest keeps push order.
  try {
    seen = valuesOf(pending.wait(waitScope));
  } catch (const kj::Exception& e) {
    EXPECT_EQ(e.getDescription(), "Awaited value will not be produced.");
  }
  const auto handedOver = result.get();
  seen.insert(seen.end(), handedOver.begin(), handedOver.end());
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_FALSE(queue->push(item(3)));
  EXPECT_TRUE(queue->closeAndTakeAll().empty());
}

TEST_F(CrossThreadQueueTest, CloseDestroysQueuedItemsAndCountsThemOnce) {
  for (int i = 0; i < 3; ++i) {
    queue->push(item(i));
  }
  const int destroyedBeforeClose = *destroyed;

  EXPECT_EQ(queue->close(), 3u);
  EXPECT_EQ(*destroyed - destroyedBeforeClose, 3);
  EXPECT_EQ(queue->close(), 0u);
}

TEST_F(CrossThreadQueueTest, CloseDestroysDroppedItemsOutsideTheLockThatPushersWaitFor) {
  // Stands for the GIL: a dropped item's destructor needs it, while a thread that holds it pushes.
  std::timed_mutex gil;
  std::promise<void> pusherHoldsGil;
  std::promise<void> destructorRuns;
  std::atomic<bool> destructorGotGil{false};
  auto guarded = CrossThreadQueue<ScopeExit>::makeShared();
  // The dropped item's destructor first lets the pusher go on, then needs the mutex the pusher
  // holds. It can get it only if the pusher's `push` returns, which it could not do if `close`
  // still held the queue's lock. The time limits turn such a deadlock into a failed expectation
  // after five seconds.
  guarded->push(ScopeExit([&destructorRuns, &gil, &destructorGotGil] {
    destructorRuns.set_value();
    destructorGotGil = gil.try_lock_for(std::chrono::seconds(5));
    if (destructorGotGil) {
      gil.unlock();
    }
  }));
  std::thread pusher([&pusherHoldsGil, &destructorRuns, &gil, &guarded] {
    // Held until the lambda ends, thus across the `push` below.
    std::unique_lock lock(gil);
    pusherHoldsGil.set_value();
    destructorRuns.get_future().wait_for(std::chrono::seconds(5));
    EXPECT_FALSE(guarded->push(ScopeExit([] {})));
  });
  // Without this wait the destructor could take the mutex before the pusher does, and the test
  // would pass without any contention.
  pusherHoldsGil.get_future().wait();

  EXPECT_EQ(guarded->close(), 1u);
  pusher.join();
  EXPECT_TRUE(destructorGotGil) << "the dropped item was destroyed while the pusher could not get in";
}

TEST_F(CrossThreadQueueTest, PushAfterCloseIsRefusedAndLeavesTheItemWithTheCaller) {
  queue->close();
  Item refused = item(5);

  EXPECT_FALSE(queue->push(std::move(refused)));
  EXPECT_EQ(refused.value, 5);
  // The value alone would prove nothing, since moving an int copies it; a moved-from pointer would
  // be null.
  EXPECT_NE(refused.destroyed, nullptr) << "the item was moved from although the push was refused";
}

TEST_F(CrossThreadQueueTest, PopFailsOnceTheQueueIsClosedOrGone) {
  struct Case {
    std::string name;
    bool popBeforeEnd;
    std::function<void(std::shared_ptr<Queue>&)> end;
  };
  const std::vector<Case> cases = {
      {"pending pop, queue closed from another thread", true,
       [](std::shared_ptr<Queue>& q) { std::thread([q] { q->close(); }).join(); }},
      {"pending pop, last reference dropped", true, [](std::shared_ptr<Queue>& q) { q.reset(); }},
      {"new pop on a closed queue", false, [](std::shared_ptr<Queue>& q) { q->close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = Queue::makeShared();
    // The pop is started from a weak pointer, so a pending one does not keep the queue alive and
    // dropping `q` really ends it.
    std::weak_ptr<Queue> weak = q;
    std::optional<kj::Promise<Item>> pop;
    if (c.popBeforeEnd) {
      pop = Queue::popFrom(weak);
      ASSERT_FALSE(pop->poll(waitScope));
    }
    c.end(q);
    // Only the case that pops after the end gets here with no promise yet.
    if (!pop) {
      pop = Queue::popFrom(weak);
    }
    try {
      pop->wait(waitScope);
      ADD_FAILURE() << "the pop resolved";
    } catch (const kj::Exception& e) {
      EXPECT_EQ(e.getType(), kj::Exception::Type::FAILED);
      EXPECT_EQ(e.getDescription(), "Awaited value will not be produced.");
    }
  }
}

// A waiter that has gone must not swallow an item. The poll makes the first pop wait before its
// promise is destroyed, and the second pop must be ready at its first poll because the item is
// still queued.
TEST_F(CrossThreadQueueTest, DroppedPendingPopLeavesThePushedItemForTheNextPop) {
  {
    auto abandoned = queue->pop();
    ASSERT_FALSE(abandoned.poll(waitScope));
  }
  std::thread([this] { queue->push(item(9)); }).join();

  auto next = queue->pop();
  ASSERT_TRUE(next.poll(waitScope));
  EXPECT_EQ(next.wait(waitScope).value, 9);
}

}  // namespace
}  // namespace vornak::kj_asio

namespace vornak::kj_asio {
namespace {

using RecyclingQueue = CrossThreadQueue<Item, RecyclingFifo<Item>>;

TEST_F(CrossThreadQueueTest, ARecycledBatchKeepsItsStorageForLaterPushesAndPopDestroysInOrder) {
  auto recycling = RecyclingQueue::makeShared();
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(recycling->push(item(i)));
  }
  auto batch = RecyclingQueue::popAllFrom(recycling).wait(waitScope);
  ASSERT_EQ(batch.size(), 64U);
  // Read while the batch is full, as the size that the recycled storage must still have later.
  const auto storage = batch.capacity();
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(batch.front().value, i);
    batch.pop();
    // After the item with value i is popped, i + 1 items are gone: 1 after the first, 64 after the
    // last.
    EXPECT_EQ(destroyed->load(), i + 1) << "each pop destroys the oldest item";
  }
  recycling->recycle(batch);

  // Pushed into the recycled storage, not into new storage of its own size.
  ASSERT_TRUE(recycling->push(item(64)));
  auto next = RecyclingQueue::popAllFrom(recycling).wait(waitScope);
  EXPECT_GE(next.capacity(), storage);
  EXPECT_EQ(next.front().value, 64);

  // A batch still holding items is not taken.
  recycling->recycle(next);
  EXPECT_EQ(next.size(), 1U);
}

}  // namespace
}  // namespace vornak::kj_asio
