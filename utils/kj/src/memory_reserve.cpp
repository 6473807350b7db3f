#include "vornak/utils/kj/memory_reserve.h"

#include <sys/mman.h>

#include <atomic>
#include <new>

namespace vornak::kj_asio {
namespace {

// The mapped block, or null while the reserve is spent.
std::atomic<void*> reserve{nullptr};
// The new-handler that was installed before ours.
std::atomic<std::new_handler> previousHandler{nullptr};

// Maps a block of the reserve's size, or returns null.
void* mapBlock() noexcept {
  void* block = mmap(nullptr, memoryReserveBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

// Holds a new block unless one is held; another thread may have mapped one meanwhile.
bool mapReserve() noexcept {
  void* block = mapBlock();
  if (block == nullptr) {
    return false;
  }
  void* none = nullptr;
  if (!reserve.compare_exchange_strong(none, block, std::memory_order_acq_rel)) {
    munmap(block, memoryReserveBytes);
  }
  return true;
}

// `operator new` calls this while it finds no memory; it tries again once this returns.
void spendReserve() {
  if (void* block = reserve.exchange(nullptr, std::memory_order_acq_rel)) {
    munmap(block, memoryReserveBytes);
    return;
  }
  if (const std::new_handler previous = previousHandler.load(std::memory_order_acquire)) {
    previous();
    return;
  }
  throw std::bad_alloc();
}

}  // namespace

void keepMemoryReserve() noexcept {
  static const bool installed = [] {
    previousHandler.store(std::set_new_handler(&spendReserve), std::memory_order_release);
    return true;
  }();
  static_cast<void>(installed);
  if (reserve.load(std::memory_order_acquire) == nullptr) {
    mapReserve();
  }
}

bool memoryReserveHeld() noexcept {
  return reserve.load(std::memory_order_relaxed) != nullptr || mapReserve();
}

}  // namespace vornak::kj_asio
