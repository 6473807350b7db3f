#pragma once
// Test helper: a check run in a child process that fork() makes, for objects that must behave
// otherwise in a process that inherited them.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <utility>

namespace vornak::testing {

// Runs `check` (returning 0 when everything held, any other number up to 254 to say what did not)
// in a child made by fork() and returns that number; 255 when `check` throws, -1 when the child did
// not end within 30 s (it is killed then) or did not exit normally. The child ends with `_exit`, so
// that nothing of the parent's (static destructors, the leak checker, buffered streams) runs there
// but what `check` does. A check must not start threads.
template <typename Check>
int statusOfForkedChild(Check&& check) {
  const pid_t child = fork();
  if (child == 0) {
    int status = 255;
    try {
      status = std::forward<Check>(check)();
    } catch (...) {
    }
    _exit(status);
  }
  if (child < 0) {
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vornak::testing
