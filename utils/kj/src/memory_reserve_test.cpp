#include "vornak/utils/kj/memory_reserve.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <vector>

#include <gtest/gtest.h>

namespace vornak::kj_asio {
namespace {

// The address space the process has mapped.
std::size_t mappedBytes() {
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Takes blocks with `operator new` until it fails; the blocks are kept in `taken`.
std::size_t takeUntilRefused(std::vector<std::unique_ptr<char[]>>& taken) {
  constexpr std::size_t block = 4096;
  std::size_t bytes = 0;
  try {
    for (;;) {
      taken.emplace_back(new char[block]);
      bytes += block;
    }
  } catch (const std::bad_alloc&) {
  }
  return bytes;
}

// Run in a child of its own: the address-space limit and the process's new-handler stay there.
void spendAndTakeAgainUnderALimit() {
  MemoryReserve reserve;
  if (!reserve.held()) {
    std::_Exit(2);
  }
  const rlimit limit{mappedBytes() + (4 << 20), RLIM_INFINITY};
  setrlimit(RLIMIT_AS, &limit);
  std::vector<std::unique_ptr<char[]>> taken;
  taken.reserve(1 << 16);
  // The allocations past the limit are served from the reserve, given up on the way, and from the
  // address space it gives back to the system.
  const std::size_t bytes = takeUntilRefused(taken);
  if (reserve.held() || memoryReserveHeld() || bytes < MemoryReserve::bytes + MemoryReserve::othersBytes) {
    std::fprintf(stderr, "held after the limit: %d, taken %zu\n", static_cast<int>(reserve.held()), bytes);
    std::_Exit(3);
  }
  taken.clear();
  // Memory is back: the reserve is taken again by the first question.
  if (!reserve.held() || !memoryReserveHeld()) {
    std::_Exit(4);
  }
  std::_Exit(0);
}

TEST(MemoryReserve, AnAllocationThatFindsNoMemorySpendsTheReserveWhichIsTakenAgainOnceMemoryIsBack) {
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the sanitizer's allocator ends the process on an allocation that fails";
#endif
  EXPECT_EXIT(spendAndTakeAgainUnderALimit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vornak::kj_asio
