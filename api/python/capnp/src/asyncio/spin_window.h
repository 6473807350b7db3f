#pragma once
// When a thread that waits for another thread of the process should spin instead of sleeping, and
// for how long: learned from how long the answers it waits for take.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vornak::python {

// The CPUs on which the process can run at once: those of its affinity mask, fewer when the CPU
// quota of its cgroup (`cpu.max`, or `cpu.cfs_quota_us` of the first version) allows less than
// that. Read once, when first asked; any thread, never blocks after that first read.
unsigned usableCpus() noexcept;

namespace detail {

// The CPUs that a cgroup quota file allows, rounded up; nothing when it sets no limit or cannot be
// read. `text` is the content of `cpu.max` ("<quota> <period>" or "max <period>"), or with
// `periodText` that of `cpu.cfs_quota_us` (-1 for none) and `cpu.cfs_period_us`.
std::optional<unsigned> quotaCpus(std::string_view text, std::optional<std::string_view> periodText = std::nullopt);

}  // namespace detail

// A thread that has handed something to another thread of the process (a call to the worker, an
// answer to an asyncio loop) and waits for that thread's answer, for a while, in a cheaper way than
// its usual sleep: the worker spins instead of sleeping in its event port, and an asyncio loop,
// which would otherwise sleep in its selector and have the other thread take the GIL to wake it,
// waits for the answer inside a callback without the GIL (spinning, or blocked on a condition
// variable that the poster signals). Spinning saves the tens of microseconds that waking a sleeping
// thread costs, and costs a CPU meanwhile: it pays only when the other thread runs on another CPU at
// the same time (`spins`). The window follows how long answers have taken lately, as adaptive
// mutexes do: twice an average of the recent ones, up to `longest`. It is zero while answers often
// come after it (such a wait costs the whole window and the wake-up after it). Answers keep being
// recorded while nobody waits for them, so the window opens again once they are quick again.
// A spinner yields its CPU between its looks (`std::this_thread::yield`). Belongs to the one thread
// that waits; not synchronised.
class SpinWindow {
 public:
  // The longest wait; beyond it, waking costs less than waiting does.
  static constexpr std::chrono::microseconds longest{200};

  // Made for the process's CPUs (`usableCpus`), or for `cpus` when given.
  explicit SpinWindow(std::optional<unsigned> cpus = std::nullopt) noexcept;

  // How long to wait now for an answer: zero when waiting does not pay.
  std::chrono::nanoseconds window() const noexcept;

  // Whether the wait may spin: only with two CPUs or more.
  bool spins() const noexcept { return manyCpus; }

  // An answer came `took` after it was awaited, whether the waiter waited or slept for it.
  void record(std::chrono::nanoseconds took) noexcept;

 private:
  // The window that the recent answers suggest, whether or not waiting pays.
  std::int64_t suggestedNs() const noexcept;

  bool manyCpus;
  std::int64_t averageNs;  // of the recent answers, each counted up to twice `longest`
  // 256 times the share of recent answers that came after the suggested window, decaying by a
  // sixteenth with each answer.
  std::int32_t missScore = 0;
};

}  // namespace vornak::python
