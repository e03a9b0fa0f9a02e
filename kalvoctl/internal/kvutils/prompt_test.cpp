// The terminal prompts on a real pseudo-terminal: a child process prompts on
// the terminal's slave side, the test types on the master side.
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/kvutils/prompt.h"
#include "internal/kvoutput/table.h"
#include "testing/terminal_session.h"
#include "win/console.h"

namespace kalvoctl::kvutils {
namespace {

using PtyRun = kalvoctl::testing::TerminalRun;

// Runs `prompt` in a child on a new terminal of `columns` columns (the
// terminal's default without); once the child's output shows `ready`, types
// `keys`. The child exits with what `prompt` returns.
PtyRun RunOnTerminal(const std::function<int()>& prompt, const std::string& ready, const std::string& keys,
                     unsigned short columns = 0) {
  int master = -1;
  winsize size{};
  size.ws_row = 60;
  size.ws_col = columns;
  const pid_t pid = forkpty(&master, nullptr, nullptr, columns ? &size : nullptr);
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

// What a terminal of `columns` columns shows after `output`: printable text
// wraps at the last column (the wrap waits for the next character, as VT
// terminals do), CR, LF, BS, cursor up and down (ESC [ n A, ESC [ n B),
// erase line (ESC [ 2 K) and erase below (ESC [ J) are followed; other
// sequences are left out. The rows joined by LF.
std::string Screen(const std::string& output, std::size_t columns) {
  std::vector<std::string> rows(1, std::string(columns, ' '));
  std::size_t row = 0, col = 0;
  bool wrap_next = false;
  auto at_row = [&](std::size_t r) -> std::string& {
    while (rows.size() <= r) rows.emplace_back(columns, ' ');
    return rows[r];
  };
  for (std::size_t i = 0; i < output.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(output[i]);
    if (c == 0x1b && i + 1 < output.size() && output[i + 1] == '[') {
      std::size_t j = i + 2;
      std::string params;
      while (j < output.size() && (std::isdigit(static_cast<unsigned char>(output[j])) || output[j] == ';' ||
                                   output[j] == '?'))
        params += output[j++];
      if (j >= output.size()) break;
      const char final = output[j];
      if (final == 'A') {
        const std::size_t n = params.empty() ? 1 : std::stoul(params);
        row = n > row ? 0 : row - n;
        wrap_next = false;
      } else if (final == 'B') {
        row += params.empty() ? 1 : std::stoul(params);
        at_row(row);
        wrap_next = false;
      } else if (final == 'K' && params == "2") {
        std::string& line = at_row(row);
        std::fill(line.begin(), line.end(), ' ');
      } else if (final == 'J') {
        std::string& line = at_row(row);
        std::fill(line.begin() + static_cast<std::ptrdiff_t>(col), line.end(), ' ');
        rows.resize(row + 1);
      }
      i = j;
      continue;
    }
    if (c == '\r') {
      col = 0;
      wrap_next = false;
    } else if (c == '\n') {
      ++row;
      wrap_next = false;
      at_row(row);
    } else if (c == '\b') {
      if (col > 0) --col;
      wrap_next = false;
    } else if (c >= 0x20 && (c & 0xC0) != 0x80) {
      if (wrap_next) {
        ++row;
        col = 0;
        wrap_next = false;
      }
      at_row(row)[col] = static_cast<char>(c);
      if (col + 1 == columns) wrap_next = true;
      else ++col;
    }
  }
  std::string text;
  for (const std::string& r : rows) text += r + "\n";
  return text;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(TerminalPrompts, OptionsWiderThanTheTerminalAreRedrawnWithoutStaleCopies) {
  // Three options of about 270 characters, as NVMe drives are described.
  static const std::vector<std::string> kOptions = [] {
    std::vector<std::string> options;
    for (int i = 0; i < 3; ++i)
      options.push_back("drive" + std::to_string(i) + " /dev/nvme" + std::to_string(i) + "n1 " +
                        std::string(250, static_cast<char>('a' + i)) + " end" + std::to_string(i));
    return options;
  }();
  for (unsigned short columns : {80, 120}) {
    SCOPED_TRACE(columns);
    // Space chooses the first, Down moves on, Enter answers.
    PtyRun run = RunOnTerminal(
        [] {
          auto answer = TerminalPrompter(kalvo::win::get_std_handle(kalvo::win::STD_INPUT_HANDLE), std::cout)
                            ->MultiSelect("Choose one or more physical drives:", kOptions);
          return answer.ok() && *answer.value == std::vector<std::size_t>{0} ? 0 : 1;
        },
        "drive2 /dev/nvme2n1", " \x1b[B\r", columns);
    EXPECT_EQ(run.code, 0) << run.screen;
    const std::string screen = Screen(run.screen, columns);
    EXPECT_EQ(Count(screen, "? Choose one or more physical drives:"), 1u) << screen;
    EXPECT_EQ(Count(screen, "end1"), 0u) << "no stale option on the screen:\n" << screen;
    EXPECT_EQ(Count(screen, "[ ]"), 0u) << screen;
    EXPECT_EQ(Count(screen, "end0"), 1u) << "the answer line names the chosen drive:\n" << screen;
  }
}

TEST(TerminalPrompts, ALineWiderThanTheTerminalIsCutWithAnEllipsis) {
  const std::pair<std::string, std::string> cases[] = {
      {"short", "short"},
      {"exactly10!", "exactly10!"},
      {"eleven chars", "eleven ch\u2026"},
      {"\u2502 box \u2502 lines \u2502", "\u2502 box \u2502 l\u2026"},  // characters, not bytes
  };
  for (const auto& [line, shown] : cases) {
    EXPECT_EQ(FitToColumns(line, 10), shown) << line;
    EXPECT_LE(kvoutput::DisplayWidth(FitToColumns(line, 10)), 10u) << line;
  }
  EXPECT_EQ(FitToColumns("anything", 1), "\u2026");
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
