#include "api/python/capnp/src/asyncio/spin_window.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace vornak::python {
namespace detail {

namespace {

std::optional<std::int64_t> parseNumber(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<unsigned> quotaCpus(std::string_view text, std::optional<std::string_view> periodText) {
  std::string_view quotaText = text;
  if (!periodText.has_value()) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) {
      return std::nullopt;
    }
    quotaText = text.substr(0, space);
    periodText = text.substr(space + 1);
  }
  const auto quota = parseNumber(quotaText);  // "max" and -1 set no limit
  const auto period = parseNumber(*periodText);
  if (!quota || !period || *quota <= 0 || *period <= 0) {
    return std::nullopt;
  }
  return static_cast<unsigned>((*quota + *period - 1) / *period);
}

}  // namespace detail

namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) {
    return std::nullopt;
  }
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// The CPUs that the quota of the process's cgroup allows; nothing without a quota.
std::optional<unsigned> cgroupCpus() {
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line;
  while (std::getline(cgroups, line)) {
    // "<id>:<controllers>:<path>"; the second version has id 0 and no controllers.
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      continue;
    }
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      if (auto max = readFile("/sys/fs/cgroup" + path + "/cpu.max")) {
        return detail::quotaCpus(*max);
      }
      if (auto max = readFile("/sys/fs/cgroup/cpu.max")) {  // a namespace that shows its own root
        return detail::quotaCpus(*max);
      }
    } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
      for (const std::string& directory : {"/sys/fs/cgroup/cpu" + path, std::string("/sys/fs/cgroup/cpu")}) {
        auto quota = readFile(directory + "/cpu.cfs_quota_us");
        auto period = readFile(directory + "/cpu.cfs_period_us");
        if (quota && period) {
          return detail::quotaCpus(*quota, *period);
        }
      }
    }
  }
  return std::nullopt;
}

unsigned readUsableCpus() noexcept {
  try {
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned cpus = sched_getaffinity(0, sizeof(set), &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
    if (const auto quota = cgroupCpus()) {
      cpus = std::min(cpus, *quota);
    }
    return std::max(cpus, 1U);
  } catch (...) {
    return 1;  // unknown: the safe answer spins never
  }
}

}  // namespace

unsigned usableCpus() noexcept {
  static const unsigned cpus = readUsableCpus();
  return cpus;
}

SpinWindow::SpinWindow(std::optional<unsigned> cpus) noexcept
    : manyCpus((cpus.has_value() ? *cpus : usableCpus()) >= 2),
      averageNs(std::chrono::nanoseconds(longest).count() / 2) {}

std::int64_t SpinWindow::suggestedNs() const noexcept {
  // Room for answers somewhat slower than the average, which a spin just short of them would miss.
  return std::min<std::int64_t>(std::chrono::nanoseconds(longest).count(), 2 * averageNs + 10'000);
}

std::chrono::nanoseconds SpinWindow::window() const noexcept {
  // More than a quarter of the waits missing costs more than the wake-ups that the rest save.
  if (missScore > 64) {
    return std::chrono::nanoseconds(0);
  }
  return std::chrono::nanoseconds(suggestedNs());
}

void SpinWindow::record(std::chrono::nanoseconds took) noexcept {
  const bool missed = took.count() > suggestedNs();
  missScore += (missed ? 16 : 0) - (missScore + 15) / 16;
  const std::int64_t counted =
      std::clamp<std::int64_t>(took.count(), 0, 2 * std::chrono::nanoseconds(longest).count());
  averageNs += (counted - averageNs) / 8;
}

}  // namespace vornak::python
