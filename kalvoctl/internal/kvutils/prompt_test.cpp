// The terminal prompts on a real pseudo-terminal: a child process prompts on
// the terminal's slave side, the test types on the master side.
#include <pty.h>
#include <unistd.h>

#include <functional>
#include <iostream>

#include <gtest/gtest.h>

#include "internal/kvutils/prompt.h"
#include "testing/terminal_session.h"
#include "win/console.h"

namespace kalvoctl::kvutils {
namespace {

using PtyRun = kalvoctl::testing::TerminalRun;

// Runs `prompt` in a child on a new terminal; once the child's output shows
// `ready`, types `keys`. The child exits with what `prompt` returns.
PtyRun RunOnTerminal(const std::function<int()>& prompt, const std::string& ready, const std::string& keys) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    const int code = prompt();
    std::cout.flush();
    _exit(code);
  }
  if (pid < 0) return {};
  return kalvoctl::testing::DriveTerminal(pid, master, {{ready, keys}});
}

std::vector<std::string> Options(int count) {
  std::vector<std::string> options;
  for (int i = 0; i < count; ++i) options.push_back("drive " + std::to_string(i) + (i % 2 ? " odd" : " even"));
  return options;
}

TEST(TerminalPrompts, MultiSelectFiltersAndPages) {
  // Page down (right arrow) to the second page, choose its first option; then
  // filter by "ODD" (case-insensitive), choose the first odd one; Enter.
  PtyRun run = RunOnTerminal(
      [] {
        auto answer = TerminalPrompter(kalvo::win::get_std_handle(kalvo::win::STD_INPUT_HANDLE), std::cout)->MultiSelect("Choose:", Options(30));
        if (!answer.ok()) return 100;
        std::cout << "\nCHOSEN";
        for (std::size_t i : *answer.value) std::cout << " " << i;
        std::cout << "\n";
        return 0;
      },
      "Choose:", "\x1b[C \x7fODD \r");
  EXPECT_EQ(run.code, 0) << run.screen;
  EXPECT_NE(run.screen.find("CHOSEN 1 12"), std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find("(page 2 of 3)"), std::string::npos) << "12 options a page";
  EXPECT_NE(run.screen.find("drive 13 odd"), std::string::npos);
}

TEST(TerminalPrompts, InterruptFailsThePrompt) {
  PtyRun run = RunOnTerminal(
      [] {
        auto answer = TerminalPrompter(kalvo::win::get_std_handle(kalvo::win::STD_INPUT_HANDLE), std::cout)->Select("Drive group RAID mode:", {"RAID0", "RAID1"});
        return answer.ok() ? 0 : static_cast<int>(answer.error.code());
      },
      "RAID mode:", "\x03");
  EXPECT_EQ(run.code, 2) << run.screen;
}

TEST(TerminalPrompts, SecretIsNotEchoedAndConfirmDefaultsToNo) {
  PtyRun secret = RunOnTerminal(
      [] {
        auto key = TerminalPrompter(kalvo::win::get_std_handle(kalvo::win::STD_INPUT_HANDLE), std::cout)
                       ->Secret("Enter Key: ");
        return key.ok() && *key.value == "hunter2" ? 0 : 1;
      },
      "Enter Key: ", "hunter2\r");
  EXPECT_EQ(secret.code, 0) << secret.screen;
  EXPECT_EQ(secret.screen.find("hunter2"), std::string::npos) << secret.screen;

  PtyRun confirm = RunOnTerminal(
      [] {
        auto yes = TerminalPrompter(kalvo::win::get_std_handle(kalvo::win::STD_INPUT_HANDLE), std::cout)->Confirm("Create now?");
        return yes.ok() ? (*yes.value ? 10 : 11) : 12;
      },
      "Create now?", "\r");
  EXPECT_EQ(confirm.code, 11);
}

TEST(TerminalPrompts, WithoutATerminalEveryPromptFails) {
  auto prompter = TerminalPrompter(kalvo::win::INVALID_HANDLE_VALUE, std::cout);
  EXPECT_EQ(prompter->Select("x", {"a"}).error.message(), kNotATerminal);
  EXPECT_EQ(prompter->Confirm("x").error.code(), 2u);
  EXPECT_FALSE(prompter->Secret("Key: ").ok());
}

TEST(TerminalPrompts, FilterIgnoresCase) {
  EXPECT_EQ(FilterOptions({"RAID0", "raid10", "Mirror"}, "Aid1"), (std::vector<std::size_t>{1}));
  EXPECT_EQ(FilterOptions({"a", "b"}, "").size(), 2u);
}

}  // namespace
}  // namespace kalvoctl::kvutils
