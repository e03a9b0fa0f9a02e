// The fault table (faults.yaml): a test or kalvo-sim names a call and how it
// fails, the stand-in consumes the entry when that call comes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvo::machine {

struct Fault {
  std::string call;    // "CreateFileA", "DeviceIoControl:0x42410", "smart_read", ...
  std::string match;   // when set, only calls whose detail contains this text
  std::string mode = "fail";  // fail, hang, not_ready, delay
  std::uint32_t error = 0;    // the Windows or library error to return
  int count = 1;              // calls it applies to; -1 for every call
  int delay_ms = 0;           // for delay
  std::uint64_t lba = 0;      // a range of logical blocks the entry covers (lbas 0: any)
  std::uint64_t lbas = 0;
};

// Consumes the first entry for `call` whose match fits `detail`. When the
// machine has no fault table it costs one load of the machine's change word
// while that stays put, else one stat().
std::optional<Fault> take_fault_entry(std::string_view call, std::string_view detail);

// The error of a consumed "fail" entry for `call`, or 0 when none applies.
std::uint32_t take_fault(std::string_view call, std::string_view detail);

// Blocks the calling thread while a "hang" entry for `call` whose match fits
// `detail` is in the table, looking again every few milliseconds of real time
// (it never spins, and it does not move the sped-up machine clock). The entry
// stays until a test or kalvo-sim removes it.
void hang_while_fault(std::string_view call, std::string_view detail);

void add_fault(const Fault& fault, const std::filesystem::path& dir = {});
void clear_faults(const std::filesystem::path& dir = {});
// Removes the entries for `call` whose match is `match`, leaving the others
// (a held call goes on while the rest stay held); how many went.
std::size_t remove_faults(std::string_view call, std::string_view match, const std::filesystem::path& dir = {});
std::vector<Fault> list_faults(const std::filesystem::path& dir = {});

}  // namespace kalvo::machine
