#pragma once

// The process's reserve against running out of memory where an allocation may not fail.
//
// KJ allocates its promise nodes in `noexcept` functions, so an allocation that fails there ends
// the process, and every step of an event loop's work takes such nodes: a call sent, an answer read,
// a Finish written. The process therefore keeps back a block of address space, mapped but never
// touched (it counts against an address-space limit and the system's commit charge, not against
// resident memory), and a new-handler gives it up when `operator new` finds no memory, on any
// thread: the allocation that failed, and those after it, are served from the room that it leaves,
// so that work already under way completes, or fails by its own means where failing is safe. Work
// about to start that would take such nodes asks `memoryReserveHeld()` first and is failed for lack
// of memory instead, before it takes anything, for as long as the reserve is spent.
//
// What the reserve does not cover: memory taken by `malloc` and its kin directly (Cap'n Proto's
// message segments, Python's objects) calls no new-handler; those allocations fail as they always
// do (a segment with KJ's exception, Python with `MemoryError`), by throwing or returning, which is
// safe. A new-handler that another library installs after this one replaces it: from then on an
// allocation of KJ that fails ends the process again.

#include <cstddef>

namespace vornak::kj_asio {

// The address space kept back: room for the allocations of the work under way when memory runs
// out (each small one may take a page of its own once the allocator cannot grow its heaps).
inline constexpr std::size_t memoryReserveBytes = std::size_t{8} << 20;

// Maps the reserve unless it is held, and installs the new-handler once per process; the handler
// installed before it, if any, is called in its turn once the reserve is spent (without one,
// `operator new` throws `std::bad_alloc` as it would have). A reserve that cannot be mapped now is
// mapped by the next `memoryReserveHeld()` that finds room. Any thread; never throws.
void keepMemoryReserve() noexcept;

// Whether the reserve is held: one load while it is. Once it is spent, whether it could be mapped
// again now (it then is held again): work may start again once memory for the reserve is back. Any
// thread; never throws.
bool memoryReserveHeld() noexcept;

}  // namespace vornak::kj_asio
