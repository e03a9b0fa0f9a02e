// The choice of `restore config` among the candidates found, and the writing
// of the chosen configuration as the service's configuration file.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "internal/subcmd/restore/config_scan.h"

namespace kalvoctl::restore {

// The Windows path the texts name; the file lands at its mapped path.
inline constexpr const char* kKalvoConfPath = "C:\\Program Files\\Morvane\\conf\\kalvo.conf";

// How the choice ended: a status code of the tool, its message, and whether
// the command's result line is printed (not after "No kalvo.conf found").
struct Outcome {
  std::uint32_t code = 0;
  std::string message;
  bool result_line = true;
};

// Lists the candidates on `out`, takes the newest (`auto_select`) or asks on
// `in`, and writes the chosen configuration (WriteKalvoConf). A non-empty
// `uuid` keeps only the copies of that configuration. Copies of more than one
// configuration are never chosen among automatically: `auto_select` then
// names each configuration with its drives, groups and newest copy and ends
// (9) until `uuid` says which one.
Outcome ChooseAndRestore(const std::vector<KalvoConfigInfo>& candidates, bool auto_select, std::istream& in,
                         std::ostream& out, const std::string& uuid = {});

// The index `auto` takes: the largest timestamp, the first of equals; the
// first candidate when no timestamp is above 0.
std::size_t NewestCandidate(const std::vector<KalvoConfigInfo>& candidates);

// The message `auto` ends with when the drives carry copies of several
// configurations.
inline constexpr const char* kSeveralConfigurations =
    "The drives carry copies of more than one configuration; name the one to restore with --uuid";

// Replaces the configuration file with `bytes`: a temporary file beside it,
// written, flushed and moved over it, so that a failed write leaves the old
// file whole. Returns the empty text or the error.
std::string WriteKalvoConf(const std::string& bytes);

// Epoch seconds as local time, "2024-03-01 02:00:00 +0800 CST"; empty for 0.
std::string TimeToString(std::int64_t epoch);

}  // namespace kalvoctl::restore
