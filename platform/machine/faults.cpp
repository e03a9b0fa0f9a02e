#include "machine/faults.h"

#include <algorithm>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <yaml-cpp/yaml.h>

#include "machine/change_word.h"
#include "machine/machine.h"
#include "machine/state.h"

namespace kalvo::machine {

namespace fs = std::filesystem;

namespace {

fs::path faults_file(const fs::path& dir) { return (dir.empty() ? machine_dir() : dir) / "faults.yaml"; }

// The file's entries; a file of any other shape than a mapping with a list of
// mappings under "faults" is one MachineError naming the file.
std::vector<Fault> read_faults(const fs::path& file) {
  std::vector<Fault> out;
  YAML::Node root;
  try {
    root = YAML::LoadFile(file.string());
  } catch (const YAML::Exception& e) {
    throw MachineError(file.string(), "", e.what());
  }
  if (root.IsNull()) return out;
  if (!root.IsMap()) throw MachineError(file.string(), "", "expected a mapping");
  const YAML::Node list = root["faults"];
  if (!list || list.IsNull()) return out;
  if (!list.IsSequence()) throw MachineError(file.string(), "faults", "expected a list");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const YAML::Node n = list[i];
    const std::string key = "faults[" + std::to_string(i) + "]";
    if (!n.IsMap()) throw MachineError(file.string(), key, "expected a mapping");
    Fault f;
    try {
      f.call = n["call"].as<std::string>();
      if (n["match"]) f.match = n["match"].as<std::string>();
      if (n["mode"]) f.mode = n["mode"].as<std::string>();
      if (n["error"]) f.error = n["error"].as<std::uint32_t>();
      if (n["count"]) f.count = n["count"].as<int>();
      if (n["delay_ms"]) f.delay_ms = n["delay_ms"].as<int>();
      if (n["lba"]) f.lba = n["lba"].as<std::uint64_t>();
      if (n["lbas"]) f.lbas = n["lbas"].as<std::uint64_t>();
    } catch (const YAML::Exception& e) {
      throw MachineError(file.string(), key, e.what());
    }
    out.push_back(f);
  }
  return out;
}

void write_faults(const fs::path& file, const std::vector<Fault>& faults) {
  if (faults.empty()) {
    fs::remove(file);
    note_machine_change(file.parent_path());
    return;
  }
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "faults" << YAML::Value << YAML::BeginSeq;
  for (const Fault& f : faults) {
    out << YAML::Flow << YAML::BeginMap << YAML::Key << "call" << YAML::Value << f.call;
    if (!f.match.empty()) out << YAML::Key << "match" << YAML::Value << f.match;
    out << YAML::Key << "mode" << YAML::Value << f.mode << YAML::Key << "error" << YAML::Value << f.error
        << YAML::Key << "count" << YAML::Value << f.count;
    if (f.delay_ms) out << YAML::Key << "delay_ms" << YAML::Value << f.delay_ms;
    if (f.lbas) out << YAML::Key << "lba" << YAML::Value << f.lba << YAML::Key << "lbas" << YAML::Value << f.lbas;
    out << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  fs::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << out.c_str() << "\n";
  }
  fs::rename(tmp, file);
  note_machine_change(file.parent_path());
}

// Whether the machine in use may have a fault table now. Every stand-in call
// asks, thousands of times in a service's start, and a stat() of the file is
// a system call each time: once the file was found missing, the answer is
// kept while the machine's change word stays put (every writer of the table
// moves it after its write, so a fault added before a call is met by that
// call) and for at most kRecheck, so that a table written by hand is seen
// too. The paths and the word's mapping are made again only when the system
// root the machine folder lies in changes (win::sysroot() follows
// $KALVO_SYSROOT). Never destroyed: stand-ins are called from static
// destructors too, after the exiting thread's thread-local objects are gone.
constexpr auto kRecheck = std::chrono::milliseconds(5);

bool fault_table_may_exist() {
  struct Looked {
    std::mutex mutex;
    std::string root;
    std::string file;
    std::unique_ptr<ChangeWord> changes;
    std::optional<std::uint32_t> missing_at;  // the change word when the file was last found missing
    std::chrono::steady_clock::time_point missing_until{};
  };
  static auto* looked = new Looked;
  const char* root = std::getenv("KALVO_SYSROOT");
  const std::string_view root_now = root ? root : "";
  std::lock_guard lock(looked->mutex);
  if (!looked->changes || root_now != looked->root) {
    looked->root.assign(root_now);
    const fs::path dir = machine_dir();
    looked->file = faults_file(dir).string();
    looked->changes = std::make_unique<ChangeWord>(dir);
    looked->missing_at.reset();
  }
  // The word is read before the file is looked for: a table written after
  // the look moves it again.
  const std::optional<std::uint32_t> word = looked->changes->read();
  const auto now = std::chrono::steady_clock::now();
  if (word && looked->missing_at == word && now < looked->missing_until) return false;
  struct stat st;
  if (::stat(looked->file.c_str(), &st) == 0) {
    looked->missing_at.reset();
    return true;
  }
  looked->missing_at = word;
  looked->missing_until = now + kRecheck;
  return false;
}

}  // namespace

std::optional<Fault> take_fault_entry(std::string_view call, std::string_view detail) {
  if (!fault_table_may_exist()) return std::nullopt;
  const fs::path dir = machine_dir();
  const fs::path file = faults_file(dir);
  std::optional<Fault> taken;
  with_machine_lock(
      [&] {
        if (!fs::exists(file)) return;
        std::vector<Fault> faults = read_faults(file);
        for (auto it = faults.begin(); it != faults.end(); ++it) {
          if (it->call != call) continue;
          if (!it->match.empty() && detail.find(it->match) == std::string_view::npos) continue;
          taken = *it;
          if (it->count > 0 && --it->count == 0) faults.erase(it);
          write_faults(file, faults);
          return;
        }
      },
      dir);
  return taken;
}

std::uint32_t take_fault(std::string_view call, std::string_view detail) {
  auto f = take_fault_entry(call, detail);
  return f && f->mode == "fail" ? f->error : 0;
}

void hang_while_fault(std::string_view call, std::string_view detail) {
  const fs::path dir = machine_dir();
  auto hanging = [&] {
    struct stat st;
    if (::stat(faults_file(dir).c_str(), &st) != 0) return false;
    std::vector<Fault> faults;
    with_machine_lock([&] { faults = fs::exists(faults_file(dir)) ? read_faults(faults_file(dir)) : faults; }, dir);
    for (const Fault& f : faults)
      if (f.call == call && f.mode == "hang" && (f.match.empty() || detail.find(f.match) != std::string_view::npos))
        return true;
    return false;
  };
  while (hanging()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void add_fault(const Fault& fault, const fs::path& dir) {
  const fs::path d = dir.empty() ? machine_dir() : dir;
  with_machine_lock(
      [&] {
        const fs::path file = faults_file(d);
        std::vector<Fault> faults = fs::exists(file) ? read_faults(file) : std::vector<Fault>{};
        faults.push_back(fault);
        write_faults(file, faults);
      },
      d);
}

void clear_faults(const fs::path& dir) {
  const fs::path d = dir.empty() ? machine_dir() : dir;
  with_machine_lock(
      [&] {
        if (fs::remove(faults_file(d))) note_machine_change(d);
      },
      d);
}

std::size_t remove_faults(std::string_view call, std::string_view match, const fs::path& dir) {
  const fs::path d = dir.empty() ? machine_dir() : dir;
  std::size_t removed = 0;
  with_machine_lock(
      [&] {
        const fs::path file = faults_file(d);
        if (!fs::exists(file)) return;
        std::vector<Fault> faults = read_faults(file);
        const auto gone = std::remove_if(faults.begin(), faults.end(),
                                         [&](const Fault& f) { return f.call == call && f.match == match; });
        removed = static_cast<std::size_t>(faults.end() - gone);
        faults.erase(gone, faults.end());
        write_faults(file, faults);
      },
      d);
  return removed;
}

std::vector<Fault> list_faults(const fs::path& dir) {
  // Under the lock: a drive thread that takes the last count of an entry
  // removes the file, and a reader between its check and its open would
  // otherwise find nothing to open.
  const fs::path d = dir.empty() ? machine_dir() : dir;
  std::vector<Fault> faults;
  with_machine_lock(
      [&] {
        const fs::path file = faults_file(d);
        if (fs::exists(file)) faults = read_faults(file);
      },
      d);
  return faults;
}

}  // namespace kalvo::machine
