#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <kj/async.h>
#include <kj/debug.h>
#include <kj/list.h>

#include "vornak/utils/kj/shared_only.h"

namespace vornak::kj_asio {

// A source of items that a KJ event loop consumes as promises.
template <typename T>
class PromiseQueue {
 public:
  virtual ~PromiseQueue() = default;

  // Adds an item; false when the queue refuses it, in which case the item stays untouched with the
  // caller.
  virtual bool push(T&& item) = 0;

  // The next item, once there is one. The promise belongs to the calling thread's event loop.
  virtual kj::Promise<T> pop() = 0;
};

namespace detail {

// The consumers waiting for something to happen, woken all at once from any thread.
//
// Each waiter is owned by the promise that `wait()` returned, never by the list: dropping the
// promise unlinks the waiter, so a woken or abandoned waiter never dangles. The waiters share the
// list's state, which therefore outlives this object for as long as any waiting promise exists.
template <typename V>
class CrossThreadWaiterQueue {
  struct Waiter {
    explicit Waiter(kj::Own<kj::CrossThreadPromiseFulfiller<V>>&& fulfiller) : fulfiller(kj::mv(fulfiller)) {}
    ~Waiter() noexcept(false) = default;

    kj::Own<kj::CrossThreadPromiseFulfiller<V>> fulfiller;
    kj::ListLink<Waiter> link;
  };

  struct State {
    std::mutex mutex;
    kj::List<Waiter, &Waiter::link> waiters;  // oldest first
  };

 public:
  CrossThreadWaiterQueue() : state(std::make_shared<State>()) {}
  CrossThreadWaiterQueue(const CrossThreadWaiterQueue&) = delete;
  CrossThreadWaiterQueue& operator=(const CrossThreadWaiterQueue&) = delete;

  // Registers a waiter and returns the promise that a later wake-up settles. The promise belongs to
  // the calling thread's event loop; everything is allocated before the state's lock is taken.
  kj::Promise<V> wait() {
    auto paf = kj::newPromiseAndCrossThreadFulfiller<V>();
    auto waiter = kj::heap<Waiter>(kj::mv(paf.fulfiller));
    {
      std::lock_guard lock(state->mutex);
      state->waiters.add(*waiter);
    }
    return paf.promise.attach(kj::defer([state = state, waiter = kj::mv(waiter)]() mutable {
      {
        std::lock_guard lock(state->mutex);
        if (waiter->link.isLinked()) {
          state->waiters.remove(*waiter);
        }
      }
      // Freed outside the lock: destroying an unsettled fulfiller talks to another event loop.
      waiter = nullptr;
    }));
  }

  // Wakes every registered waiter with a copy of the value.
  void fulfillAll(V&& value) {
    drainAll([&value](kj::CrossThreadPromiseFulfiller<V>& fulfiller) { fulfiller.fulfill(V(value)); });
  }

  // Takes the waiters registered when it is called off the list, in registration order, and applies
  // the function to each one's fulfiller once the lock is released (fulfilling posts to other
  // threads' loops). Takes them one at a time, so that it allocates nothing: a wake-up must be made
  // also when memory runs out, since a push has queued its item by then.
  template <typename F>
  void drainAll(F&& function) {
    std::size_t registered = 0;
    {
      std::lock_guard lock(state->mutex);
      registered = state->waiters.size();
    }
    for (; registered > 0; --registered) {
      kj::Own<kj::CrossThreadPromiseFulfiller<V>> fulfiller;
      {
        std::lock_guard lock(state->mutex);
        if (state->waiters.empty()) {
          return;  // the rest went with their promises
        }
        Waiter& waiter = state->waiters.front();
        state->waiters.remove(waiter);
        fulfiller = kj::mv(waiter.fulfiller);
      }
      function(*fulfiller);
    }
  }

 private:
  std::shared_ptr<State> state;  // shared with every pending waiter's promise
};

}  // namespace detail

// A first-in-first-out container for `CrossThreadQueue` whose storage outlives its items: the
// consumer gives an emptied batch back (`CrossThreadQueue::recycle`) and later pushes fill it again.
// Producers then never allocate what the consumer's thread frees; memory that threads allocate and
// free for each other makes them share the allocator's locks, and a contended lock puts a thread to
// sleep for far longer than a push takes.
template <typename T>
class RecyclingFifo {
 public:
  bool empty() const noexcept { return head == items.size(); }
  std::size_t size() const noexcept { return items.size() - head; }
  std::size_t capacity() const noexcept { return items.capacity(); }
  T& front() { return items[head]; }
  void push(T&& item) { items.push_back(std::move(item)); }
  // Destroys the oldest item.
  void pop() {
    [[maybe_unused]] T discarded(std::move(items[head]));
    if (++head == items.size()) {
      items.clear();
      head = 0;
    }
  }

 private:
  std::vector<T> items;  // those before `head` are moved from
  std::size_t head = 0;
};

// The channel through which threads without an event loop hand items to a thread that consumes
// them inside its KJ event loop.
//
// Any thread may `push` and `close`; `pop`, `popFrom` and `tryPopFrom` run on a thread with a KJ
// event loop, which owns the promise they return. Every push and every close wakes all waiting
// poppers; each re-checks under the lock, so none misses an item and only one takes it. Once
// closed, the queue stays closed: pushes are refused and every pop, pending or new, fails.
//
// Lock order: the queue's mutex, then the waiters' mutex (only while registering a popper). Items
// dropped by `close` are destroyed after both are released: their destructors may wait for
// something (the GIL) that a thread blocked in `push` holds, and may even push again (refused).
template <typename T, typename Container = std::queue<T>>
class CrossThreadQueue final : public PromiseQueue<T>, public SharedOnly<CrossThreadQueue<T, Container>> {
 public:
  // Whether the container keeps storage when emptied, for `recycle`.
  static constexpr bool recycles = requires(const Container& container) { container.capacity(); };

  // What `popAllFrom` and `closeAndTakeAll` hand over: items in push order, oldest at the front.
  using Batch = Container;

  // Closes the queue, which wakes every pending pop; each then finds the queue gone and fails.
  ~CrossThreadQueue() override { close(); }

  // Moves the item to the back of the queue and wakes the poppers; false once the queue is closed,
  // leaving the item untouched with the caller. Any thread; never blocks beyond the two locks.
  bool push(T&& item) override {
    if (!pushQuietly(std::move(item))) {
      return false;
    }
    wake();
    return true;
  }

  // Like `push`, but leaves the poppers waiting: the item is taken once the next `push`, `wake` or
  // `close` wakes them, or by a pop that looks anyway. For a producer that queues several items in
  // a row and wakes the consumer once for all of them.
  bool pushQuietly(T&& item) {
    std::lock_guard lock(mutex);
    if (closed) {
      return false;
    }
    if constexpr (recycles) {
      if (queue.capacity() == 0) {
        std::swap(queue, spare);
      }
    }
    queue.push(std::move(item));
    return true;
  }

  // Wakes every waiting popper to look at the queue again. Any thread.
  void wake() { waiters.fulfillAll(std::monostate{}); }

  // The next item. The promise holds only a weak reference to the queue.
  kj::Promise<T> pop() override { return popFrom(this->weak_from_this()); }

  // Closes the queue for good, wakes every popper and then, on the calling thread and outside every
  // lock, destroys the items still queued (oldest first). Returns how many items were dropped; a
  // second call returns 0. Any thread.
  std::size_t close() {
    Batch dropped = closeAndTakeAll();
    const std::size_t count = dropped.size();
    while (!dropped.empty()) {
      dropped.pop();
    }
    return count;
  }

  // Closes the queue for good, wakes every popper and hands the items still queued to the caller,
  // oldest first; a second call returns none. For a consumer that must destroy them together with
  // items it took earlier, in the order they were pushed. Any thread.
  Batch closeAndTakeAll() {
    Batch dropped;
    {
      std::lock_guard lock(mutex);
      closed = true;
      std::swap(dropped, queue);
    }
    wake();
    return dropped;
  }

  // Keeps the storage of `emptied`, a batch that the consumer has emptied, for later pushes when it
  // is larger than the storage kept so far; `emptied` then holds the smaller one, to be freed by the
  // caller outside the lock. Any thread.
  void recycle(Batch& emptied)
    requires(recycles)
  {
    std::lock_guard lock(mutex);
    if (emptied.empty() && emptied.capacity() > spare.capacity()) {
      std::swap(spare, emptied);
    }
  }

  // Resolves with the next item of the queue, waiting for pushes as long as needed. Fails with the
  // FAILED exception "Awaited value will not be produced." once the queue is closed or gone.
  static kj::Promise<T> popFrom(std::weak_ptr<CrossThreadQueue> queue) {
    return takeFrom<T>(std::move(queue), &takeOldest);
  }

  // Resolves, once the queue holds anything, with everything it holds then, oldest first, leaving it
  // empty: items pushed while the consumer is busy are taken in one step. Fails like `popFrom`.
  static kj::Promise<Batch> popAllFrom(std::weak_ptr<CrossThreadQueue> queue) {
    return takeFrom<Batch>(std::move(queue), [](Container& queued) { return std::exchange(queued, {}); });
  }

  // One attempt: resolves with the oldest item, or with nothing after the next push or close.
  // Throws at once, before any promise exists, when the queue is closed or gone. The returned
  // promise holds no reference to the queue.
  static kj::Promise<std::optional<T>> tryPopFrom(std::weak_ptr<CrossThreadQueue> weak) {
    return tryTakeFrom<T>(std::move(weak), &takeOldest);
  }

 private:
  friend class SharedOnly<CrossThreadQueue>;
  CrossThreadQueue() = default;

  static T takeOldest(Container& queued) {
    T item(std::move(queued.front()));
    queued.pop();
    return item;
  }

  // Waits as long as needed for `take(queue)` to find items; see `popFrom`.
  template <typename R, typename Take>
  static kj::Promise<R> takeFrom(std::weak_ptr<CrossThreadQueue> queue, Take take) {
    for (;;) {
      std::optional<R> taken = co_await tryTakeFrom<R>(queue, take);
      if (taken.has_value()) {
        co_return std::move(*taken);
      }
    }
  }

  // One attempt of `take(queue)`, which runs under the queue's lock on a queue holding items; see
  // `tryPopFrom`.
  template <typename R, typename Take>
  static kj::Promise<std::optional<R>> tryTakeFrom(std::weak_ptr<CrossThreadQueue> weak, const Take& take) {
    std::shared_ptr<CrossThreadQueue> self = weak.lock();
    if (!self) {
      throwNotProduced();
    }
    std::unique_lock lock(self->mutex);
    if (self->closed) {
      throwNotProduced();
    }
    if (!self->queue.empty()) {
      return kj::Promise<std::optional<R>>(std::optional<R>(take(self->queue)));
    }
    // Registered under the queue's lock, so a push either came before (and was seen above) or
    // comes after and wakes this waiter.
    return self->waiters.wait().then([](std::monostate) -> std::optional<R> { return std::nullopt; });
  }

  [[noreturn]] static void throwNotProduced() {
    kj::throwFatalException(KJ_EXCEPTION(FAILED, "Awaited value will not be produced."));
  }

  Container queue;  // pending items, oldest first
  // Guarded by `mutex`: storage that a consumer gave back, used once `queue` has none.
  std::conditional_t<recycles, Container, std::monostate> spare;
  detail::CrossThreadWaiterQueue<std::monostate> waiters;  // poppers waiting for an item
  std::mutex mutex;                                        // guards `queue` and `closed`
  bool closed = false;                                     // once true, `queue` stays empty
};

}  // namespace vornak::kj_asio
