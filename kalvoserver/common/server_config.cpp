/*
 * Keeps settings in one flat map under "section-key" names, filled with built-in defaults and then
 * overlaid with the configuration file. KalvoServerConfig loads the file once, on construction; if
 * it cannot be read, the defaults stay in force. Loading and lookup take the same mutex.
 */
#include "common/server_config.h"

#include <algorithm>
#include <sstream>

#include <spdlog/spdlog.h>

#include "device/file_util.h"
#include "device/install_paths.h"

namespace kalvo {

namespace {

const ConfigIni::Sections& defaults() {
  static const ConfigIni::Sections d = {
      {"global",
       {
           {"enable_ssl", "false"},
           {"root_ca", "/etc/kalvo/ssl/ca.crt"},
           {"server_crt", "/etc/kalvo/ssl/server.crt"},
           {"server_key", "/etc/kalvo/ssl/server.key"},
           {"enable_ctlr_breaker", "false"},
           {"target_ctlr_id", "0"},
           {"intel_auto_dblfwd", "false"},
           {"all_auto_dblfwd", "false"},
           {"tcc", "true"},
       }},
  };
  return d;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

ConfigIni::ConfigIni(const Sections& defaults) {
  for (const auto& [section, keys] : defaults)
    for (const auto& [key, value] : keys) values_[section + "-" + key] = value;
}

bool ConfigIni::parse(const std::string& path, std::map<std::string, std::string>& out) {
  std::string text;
  if (read_whole_file(path, text, true) != 0) return false;
  std::istringstream lines(text);
  std::string line, section;
  while (std::getline(lines, line)) {
    // Whitespace goes from the whole line, not just its ends, so "tcc = true" becomes "tcc=true"
    // and a carriage return disappears as well.
    line.erase(std::remove_if(line.begin(), line.end(), is_space), line.end());
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    // The split is at the first '=', so "a=b=c" sets a to "b=c". Lines with no '=' or no key are
    // skipped without failing the load.
    std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out.emplace(section + "-" + line.substr(0, eq), line.substr(eq + 1));  // first setting wins
  }
  return true;
}

bool ConfigIni::load(const std::string& path) {
  std::lock_guard lock(mutex_);
  // The file is parsed into a map of its own because parse keeps an entry that already exists;
  // writing straight into values_ would let the defaults win over the file.
  std::map<std::string, std::string> parsed;
  if (!parse(path, parsed)) return false;
  for (auto& [key, value] : parsed) values_[key] = value;
  return true;
}

bool ConfigIni::get_bool(const std::string& section, const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = values_.find(section + "-" + key);
  if (it == values_.end()) return false;
  // Works on a copy, so lowering the case leaves the stored value as it was. "TRUE" and "1" read
  // as true; other text, an empty value and an unknown key read as false.
  std::string v = it->second;
  std::transform(v.begin(), v.end(), v.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return v == "true" || v == "1";
}

KalvoServerConfig::KalvoServerConfig() : ini_(defaults()) {
  if (!ini_.load(get_server_config_path())) spdlog::debug("[KalvoServerConfig] fail to load config");
}

bool KalvoServerConfig::get_bool(const std::string& key) { return ini_.get_bool("global", key); }

}  // namespace kalvo
