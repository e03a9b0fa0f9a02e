#include "internal/subcmd/restore/config_choice.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/kvoutput/time_text.h"
#include "internal/kvutils/prompt.h"
#include "internal/kvutils/windowslib.h"
#include "win/file.h"
#include "win/handles.h"

namespace kalvoctl::restore {

namespace kw = kalvo::win;

namespace {

// The first word of one answer line into `word` (empty for an empty line),
// or the outcome that ends the command: a line too long or no line at all.
std::optional<Outcome> first_word(std::istream& in, std::string& word) {
  std::string line;
  word.clear();
  switch (kvutils::ReadAnswerLine(in, line)) {
    case kvutils::LineAnswer::kTooLong: return Outcome{2, kvutils::kAnswerTooLong};
    case kvutils::LineAnswer::kEnd: return Outcome{2, kvutils::kNoAnswer};
    case kvutils::LineAnswer::kLine: break;
  }
  std::istringstream(line) >> word;
  return std::nullopt;
}

std::string describe(std::size_t index, const KalvoConfigInfo& c) {
  return fmt::format("{}: Device {}, UUID {}, Epoch {}, Time {}", index, c.Devpath, c.Uuid, c.Config.config_epoch(),
                     TimeToString(c.Timestamp));
}

// A plain decimal answer; nullopt for anything else.
std::optional<std::int64_t> decimal(const std::string& word) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (word.empty() || error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// The chosen configuration encoded again; fields the tool does not know are
// carried over as they were read.
std::optional<Outcome> marshal(const ::kvapi::KalvoConfig& config, std::string& bytes) {
  if (config.SerializeToString(&bytes)) return std::nullopt;
  return Outcome{9, "Failed to marshal kalvo config, err = the config cannot be encoded"};
}

// The configurations the candidates are copies of, in the order their first
// copy was found: each UUID with the indexes of its copies.
std::vector<std::pair<std::string, std::vector<std::size_t>>> by_configuration(
    const std::vector<KalvoConfigInfo>& candidates) {
  std::vector<std::pair<std::string, std::vector<std::size_t>>> groups;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == candidates[i].Uuid; });
    if (it == groups.end()) it = groups.insert(groups.end(), {candidates[i].Uuid, {}});
    it->second.push_back(i);
  }
  return groups;
}

std::string mode_text(::kvapi::DriveGroupMode mode) {
  std::string name = ::kvapi::DriveGroupMode_Name(mode);
  return name.rfind("DGM_", 0) == 0 ? name.substr(4) : name;
}

// One configuration as the administrator tells it apart: its newest copy's
// epoch and time, its drive groups with their virtual drives, and the drives
// that carry copies of it.
std::string describe_configuration(const std::vector<KalvoConfigInfo>& candidates,
                                   const std::vector<std::size_t>& copies) {
  std::vector<KalvoConfigInfo> own;
  for (std::size_t i : copies) own.push_back(candidates[i]);
  const KalvoConfigInfo& newest = own[NewestCandidate(own)];
  std::vector<std::string> groups, devices;
  for (const auto& [dg_id, dg] : newest.Config.dg_map())
    groups.push_back(fmt::format("DG{} {} with {} virtual drive{}", dg_id, mode_text(dg.mode()),
                                 dg.virtual_drives_map_size(), dg.virtual_drives_map_size() == 1 ? "" : "s"));
  std::sort(groups.begin(), groups.end());
  for (const KalvoConfigInfo& c : own) devices.push_back(c.Devpath);
  return fmt::format("UUID {}: Epoch {}, Time {}, Drive groups: {}; copies on {}", newest.Uuid,
                     newest.Config.config_epoch(), TimeToString(newest.Timestamp),
                     groups.empty() ? "none" : fmt::format("{}", fmt::join(groups, ", ")), fmt::join(devices, " "));
}

Outcome export_config(const std::string& bytes) {
  std::string error = WriteKalvoConf(bytes);
  if (!error.empty()) return {9, "Failed to export kalvo config, err = " + error};
  return {};
}

}  // namespace

std::string TimeToString(std::int64_t epoch) {
  return epoch == 0 ? "" : kvoutput::LocalTimeText(epoch);
}

std::size_t NewestCandidate(const std::vector<KalvoConfigInfo>& candidates) {
  std::size_t newest = 0;
  for (std::size_t i = 1; i < candidates.size(); ++i)
    if (candidates[i].Timestamp > candidates[newest].Timestamp) newest = i;
  return candidates[newest].Timestamp > 0 ? newest : 0;
}

std::string WriteKalvoConf(const std::string& bytes) {
  const std::string temp = std::string(kKalvoConfPath) + ".tmp";
  kw::HANDLE file = kw::create_file_a(temp, kw::GENERIC_WRITE, 0, kw::CREATE_ALWAYS, kw::FILE_ATTRIBUTE_NORMAL);
  if (file == kw::INVALID_HANDLE_VALUE) return kvutils::ErrorText(kw::get_last_error());
  kw::DWORD written = 0;
  kw::DWORD error = kw::ERROR_SUCCESS;
  if (!kw::write_file(file, bytes.data(), static_cast<kw::DWORD>(bytes.size()), &written))
    error = kw::get_last_error();
  else if (written != bytes.size())
    error = kw::ERROR_WRITE_FAULT;
  else if (!kw::flush_file_buffers(file))
    error = kw::get_last_error();
  kw::close_handle(file);
  if (error == kw::ERROR_SUCCESS &&
      !kw::move_file_ex_a(temp, kKalvoConfPath, kw::MOVEFILE_REPLACE_EXISTING | kw::MOVEFILE_WRITE_THROUGH))
    error = kw::get_last_error();
  if (error == kw::ERROR_SUCCESS) return "";
  kw::delete_file_a(temp);
  return kvutils::ErrorText(error);
}

Outcome ChooseAndRestore(const std::vector<KalvoConfigInfo>& all, bool auto_select, std::istream& in,
                         std::ostream& out, const std::string& uuid) {
  std::string wanted = uuid;  // UUID texts are written in lower case; any case names one
  std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) { return std::tolower(c); });
  std::vector<KalvoConfigInfo> candidates;
  for (const KalvoConfigInfo& c : all)
    if (wanted.empty() || c.Uuid == wanted) candidates.push_back(c);
  if (candidates.empty() && !all.empty()) return {5, fmt::format("No copy of the configuration with UUID {} found", uuid)};
  if (candidates.empty()) {
    out << "No kalvo.conf found\n";
    return {0, "", false};
  }
  out << "Found the following configs:\n";
  for (std::size_t i = 0; i < candidates.size(); ++i) out << describe(i, candidates[i]) << "\n";
  if (const auto configurations = by_configuration(candidates); auto_select && configurations.size() > 1) {
    // The newest copy may be that of a configuration made since the one the
    // administrator lost; which one to bring back is theirs to say.
    out << "The drives carry copies of " << configurations.size() << " configurations:\n";
    for (const auto& [id, copies] : configurations) out << describe_configuration(candidates, copies) << "\n";
    return {9, kSeveralConfigurations};
  }
  if (auto_select) {
    const std::size_t chosen = NewestCandidate(candidates);
    out << "Automatically selected " << describe(chosen, candidates[chosen]) << "\n";
    std::string bytes;
    if (auto failed = marshal(candidates[chosen].Config, bytes)) return *failed;
    out << "Restore to " << kKalvoConfPath << "\n";
    return export_config(bytes);
  }
  const std::size_t highest = candidates.size() - 1;
  out << "Please select one config to restore (0-" << highest << "): " << std::flush;
  std::string word;
  if (auto ended = first_word(in, word)) return *ended;
  // Enter chooses nothing: there is no default copy to restore.
  if (word.empty()) return {1, "operation canceled"};
  const std::optional<std::int64_t> selection = decimal(word);
  if (!selection || *selection < 0 || static_cast<std::uint64_t>(*selection) > highest)
    return {9, fmt::format("Invalid selection: {}", word)};
  std::string bytes;
  if (auto failed = marshal(candidates[static_cast<std::size_t>(*selection)].Config, bytes)) return *failed;
  out << "Restore to " << kKalvoConfPath << " (y/N)?: " << std::flush;
  std::string answer;
  if (auto ended = first_word(in, answer)) return *ended;
  if (answer.empty() || answer == "n" || answer == "N") return {1, "operation canceled"};  // Enter keeps N
  if (answer != "y" && answer != "Y") return {9, fmt::format("Unknown answer: {}", answer)};
  return export_config(bytes);
}

}  // namespace kalvoctl::restore
