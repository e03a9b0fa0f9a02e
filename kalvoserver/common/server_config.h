// The server settings file conf\kalvoserver.conf: a small INI text whose values
// lie over built-in defaults. There is no shared instance: each user makes a
// KalvoServerConfig, which reads the file afresh, so a change takes effect the
// next time a user looks.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace kalvo {

// Key/value store of an INI text. A stored key is the section name, a hyphen and
// the key name ("global-tcc"); keys are case-sensitive.
class ConfigIni {
 public:
  using Sections = std::map<std::string, std::map<std::string, std::string>>;

  explicit ConfigIni(const Sections& defaults);
  ConfigIni(const ConfigIni&) = delete;
  ConfigIni& operator=(const ConfigIni&) = delete;

  // Parses the file and lays every key it sets over the store; false (and no
  // change) when the file cannot be read.
  bool load(const std::string& path);

  // Reads and parses the file into `out`; false only when it cannot be read.
  // Whitespace is removed from every line wherever it stands; "#" starts a
  // comment; "[name]" starts a section; "key=value" (with "=" not first) sets a
  // key, the first setting of a key in the file winning.
  static bool parse(const std::string& path, std::map<std::string, std::string>& out);

  // True when the stored value, ASCII-lowercased, is exactly "true" or "1".
  bool get_bool(const std::string& section, const std::string& key);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

class KalvoServerConfig {
 public:
  // Builds the defaults of section "global" and loads the settings file; a file
  // that cannot be read leaves the defaults in force.
  KalvoServerConfig();

  // A switch of section "global".
  bool get_bool(const std::string& key);

 private:
  ConfigIni ini_;
};

}  // namespace kalvo
