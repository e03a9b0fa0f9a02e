// The answers an administrator types at the tool's interactive prompts: the
// keys of a select, multi-select, text input, yes/no confirmation or secret,
// read from a real pseudo-terminal as the tool reads its console. Input: one
// byte choosing the prompt, then the keys (at most 1000, so the terminal's
// buffer takes them at once); Enter and Ctrl+C follow, so every prompt ends.
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "internal/kvutils/prompt.h"
#include "win/console.h"

namespace {

namespace ku = kalvoctl::kvutils;

class NullBuffer final : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
};

// The terminal's master side; its slave side is the process's standard input.
int terminal_master() {
  static const int master = [] {
    int m = -1, s = -1;
    if (openpty(&m, &s, nullptr, nullptr, nullptr) != 0) __builtin_trap();
    termios raw{};
    tcgetattr(s, &raw);
    cfmakeraw(&raw);
    tcsetattr(s, TCSANOW, &raw);
    if (dup2(s, STDIN_FILENO) < 0) __builtin_trap();
    close(s);
    return m;
  }();
  return master;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvo::fuzzing::init_fuzz_process();
  if (size < 1) return 0;
  const int master = terminal_master();
  static NullBuffer null_buffer;
  static std::ostream screen(&null_buffer);
  static const auto prompter =
      ku::TerminalPrompter(kalvo::win::get_std_handle(kalvo::win::STD_INPUT_HANDLE), screen);
  tcflush(STDIN_FILENO, TCIFLUSH);
  std::string keys(reinterpret_cast<const char*>(data + 1), std::min<std::size_t>(size - 1, 1000));
  keys += "\r\x03\r\x03";
  if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) return 0;
  const std::vector<std::string> options = {"RAID0", "RAID1", "RAID10", "RAID5", "RAID6", "nvme0", "nvme1",
                                            "nvme2", "nvme3", "nvme4", "nvme5", "nvme6", "nvme7", "nvme8"};
  switch (data[0] % 5) {
    case 0: {
      auto chosen = prompter->Select("Drive group RAID mode:", options);
      if (chosen.ok() && *chosen.value >= options.size()) __builtin_trap();
      break;
    }
    case 1: {
      auto chosen = prompter->MultiSelect("Members:", options);
      if (chosen.ok())
        for (std::size_t i : *chosen.value)
          if (i >= options.size()) __builtin_trap();
      break;
    }
    case 2: prompter->Input("Size:"); break;
    case 3: prompter->Confirm("Create now?"); break;
    default: prompter->Secret("Key: "); break;
  }
  return 0;
}
