#pragma once

// Which process an object of a context belongs to. A child that fork() makes inherits copies of its
// parent's objects but none of its threads: a context's worker thread, its KJ event loop and the
// connections it serves exist only in the process that made the context, whose sockets the child
// shares. Such copies must not be used in the child, nor destroyed there: their destructors would
// wait for a thread that is not there and release, or write to, what the parent still uses.

#include <cstdint>

namespace vornak::python {

// Records the calling process when it is made. Copyable; holds no resource.
class OwningProcess {
 public:
  // The calling process. Any thread. The first one made in the process registers the fork handler
  // that tells processes apart, and throws `std::system_error` should that fail.
  OwningProcess();

  // Whether the calling process is the one this was made in: false in any process forked from it
  // since, however deep. Any thread; one atomic load, nothing else.
  bool isCurrent() const noexcept;

  // Throws `PythonCapnpErrc::Unavailable` (Python `errors.UnavailableError`) with a text saying
  // that the context belongs to the parent process and how to do without, unless `isCurrent()`.
  void requireCurrent() const;

 private:
  // How many forks lie between the first use of this class and the calling process: 0 in the
  // process that loaded the module, one more in each child of a process.
  std::uint64_t generation;
};

}  // namespace vornak::python
