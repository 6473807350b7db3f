#pragma once

// A thread's reserve against running out of memory where an allocation may not fail.
//
// KJ allocates its promise nodes in `noexcept` functions, so an allocation that fails there ends
// the process, and every step of an event loop's work takes such nodes: a call sent, an answer read,
// a Finish written. A thread that runs such a loop therefore keeps memory back, and a new-handler
// gives it up when `operator new` finds no memory on that thread: the allocation that failed, and
// those after it, are served from it, so that work already under way completes, or fails by its own
// means where failing is safe. Work about to start that would take such nodes asks
// `memoryReserveHeld()` first and is failed for lack of memory instead, before it takes anything,
// for as long as the reserve is spent.
//
// The reserve is taken from the thread's own heap in pieces small enough for the allocator to carve
// them from it (not to map each on its own), so that once given up it serves small allocations
// without a page each; it is touched only where the allocator writes its bookkeeping.
//
// Besides, it holds address space that no heap uses (mapped without access, so it costs no memory),
// unmapped as the reserve is spent: room that any thread's allocator may take, so that the other
// threads of the process (Python's, which delivers the failures of the work refused meanwhile) are
// not left with nothing once the work of this one has taken all there was. Memory freed to a heap
// would not do: the address space of a thread's heap stays mapped, and Python maps its own arenas.
//
// What it does not cover: memory taken by `malloc` and its kin directly (Cap'n Proto's message
// segments, Python's objects) calls no new-handler; those allocations fail as they always did (a
// segment with KJ's exception, Python with `MemoryError`), by throwing or returning, which is safe.
// Another thread's allocations find no reserve of this one's, only its room once given back. A
// new-handler that another library installs after this one replaces it: from then on an allocation
// of KJ that fails ends the process again.

#include <array>
#include <cstddef>

namespace vornak::kj_asio {

// The reserve of the thread that made it, for as long as it lives; at most one per thread. Made,
// used and destroyed on that thread.
class MemoryReserve {
 public:
  static constexpr std::size_t pieceBytes = std::size_t{64} << 10;
  // Room for the allocations of the work under way when memory runs out.
  static constexpr std::size_t bytes = std::size_t{8} << 20;
  // Room for the other threads, given back to the system as the reserve is spent.
  static constexpr std::size_t othersBytes = std::size_t{8} << 20;

  // Takes the reserve (or, without room for it now, leaves that to the next `held()`) and installs
  // the new-handler, once per process: the handler installed before it, if any, is called in its
  // turn for a thread that has no reserve left (without one, `operator new` then throws
  // `std::bad_alloc` as it would have). Never throws.
  MemoryReserve() noexcept;
  MemoryReserve(const MemoryReserve&) = delete;
  MemoryReserve& operator=(const MemoryReserve&) = delete;
  // Frees the reserve, and gives the free memory of the process's heaps back to the system
  // (`malloc_trim`): the pages the allocator touched to keep the reserve would otherwise stay with a
  // heap that the next thread may not take. The thread has no reserve from then on.
  ~MemoryReserve();

  // Whether the reserve is held: one compare while it is. Once it is spent, whether it can be taken
  // again now (it then is): work may start again once memory for the reserve is back.
  bool held() noexcept { return isHeld || take(); }

 private:
  friend void spendThreadReserve();
  bool take() noexcept;
  void spend() noexcept;

  std::array<void*, bytes / pieceBytes> pieces{};
  void* othersRoom = nullptr;  // mapped while the reserve is held
  bool isHeld = false;
};

// `held()` of the calling thread's reserve; true on a thread that keeps none.
bool memoryReserveHeld() noexcept;

}  // namespace vornak::kj_asio
