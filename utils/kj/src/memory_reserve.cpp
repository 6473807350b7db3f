#include "vornak/utils/kj/memory_reserve.h"

#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace vornak::kj_asio {
namespace {

// The reserve of the calling thread, if it keeps one.
thread_local MemoryReserve* threadReserve = nullptr;
// The new-handler that was installed before ours.
std::atomic<std::new_handler> previousHandler{nullptr};

}  // namespace

// `operator new` calls this while it finds no memory, and tries again once this returns.
void spendThreadReserve() {
  if (threadReserve != nullptr && threadReserve->isHeld) {
    threadReserve->spend();
    return;
  }
  if (const std::new_handler previous = previousHandler.load(std::memory_order_acquire)) {
    previous();
    return;
  }
  throw std::bad_alloc();
}

MemoryReserve::MemoryReserve() noexcept {
  static const bool installed = [] {
    previousHandler.store(std::set_new_handler(&spendThreadReserve), std::memory_order_release);
    return true;
  }();
  static_cast<void>(installed);
  threadReserve = this;
  take();
}

MemoryReserve::~MemoryReserve() {
  threadReserve = nullptr;
  spend();
  malloc_trim(0);
}

bool MemoryReserve::take() noexcept {
  void* const room = mmap(nullptr, othersBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) {
    return false;
  }
  othersRoom = room;
  // `malloc`, not `operator new`: taking the reserve never spends it.
  for (auto& piece : pieces) {
    piece = std::malloc(pieceBytes);
    if (piece == nullptr) {
      spend();
      return false;
    }
  }
  isHeld = true;
  return true;
}

void MemoryReserve::spend() noexcept {
  if (othersRoom != nullptr) {
    munmap(othersRoom, othersBytes);
    othersRoom = nullptr;
  }
  for (auto& piece : pieces) {
    std::free(piece);
    piece = nullptr;
  }
  isHeld = false;
}

bool memoryReserveHeld() noexcept {
  return threadReserve == nullptr || threadReserve->held();
}

}  // namespace vornak::kj_asio
