// Drives a child process that runs on a pseudo-terminal: reads what it writes
// and types answers to its prompts, as a person at the terminal would.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kalvoctl::testing {

// What the child wrote on its terminal, and its exit status (-1 when it did
// not exit normally).
struct TerminalRun {
  int code = -1;
  std::string screen;
};

// Once the screen shows `ready` (after the previous answer's), type `keys`.
struct TypedAnswer {
  std::string ready;
  std::string keys;
};

// Reads the terminal `master` of `child` until the child closes it or ten
// seconds pass, typing the answers in order; then waits for the child (killed
// when the time ran out) and closes `master`. An answer whose prompt never showed
// fails the test.
inline TerminalRun DriveTerminal(pid_t child, int master, const std::vector<TypedAnswer>& answers) {
  TerminalRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t next = 0, seen = 0;
  bool closed = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd{master, POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    closed = n <= 0;  // the child closed the terminal: it is exiting
    if (closed) break;
    run.screen.append(buffer, static_cast<std::size_t>(n));
    if (next == answers.size()) continue;
    const std::size_t at = run.screen.find(answers[next].ready, seen);
    if (at == std::string::npos) continue;
    seen = at + answers[next].ready.size();
    const std::string& keys = answers[next++].keys;
    EXPECT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  EXPECT_EQ(next, answers.size()) << "prompts not reached:\n" << run.screen;
  if (!closed) ::kill(child, SIGKILL);  // out of time
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(master);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace kalvoctl::testing
