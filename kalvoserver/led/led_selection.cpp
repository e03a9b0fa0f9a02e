/*
 * Finds the LED configuration file for this machine by narrowing a folder tree. The vendor text
 * selects a vendor folder, and the product text then selects a file in it or a subfolder whose
 * index is tested entry by entry. find_led_config runs these steps and hands a failing status from
 * a step back to its caller as it is. The two match functions turn parse exceptions into -5, and
 * output strings are assigned just before success is returned, so they keep their old value on
 * failure.
 */
#include "led/led_selection.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include <re2/re2.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "device/install_paths.h"
#include "device/wmi.h"
#include "led/led_config_file.h"
#include "led/pci_access.h"
#include "win/cpu.h"
#include "win/file.h"

namespace kalvo {

namespace {

// Packed as bus << 16 | device << 8 | function, which gives 0xFF1E03.
constexpr std::uint64_t kCpuProbeKey = (0xFFull << 16) | (0x1Eull << 8) | 3;  // 0000:ff:1e.3
constexpr std::uint32_t kCpuSkuOffset = 0x94;

// A folder with this name counts as well, since the type is not tested.
bool exists(const std::string& path) {
  win::CrtStat st;
  return win::crt_stat(path, &st) == 0;
}

// The entries of `folder` in listing order; the negated Windows error after a
// warning when it cannot be listed.
std::int32_t list_folder(const std::string& folder, std::vector<win::FindData>& entries) {
  win::FindData data;
  win::HANDLE find = win::find_first_file_a(folder + "\\*", &data);
  if (find == win::INVALID_HANDLE_VALUE) {
    // Read before the log call, which could itself change the thread's last error. Error 3 comes
    // back as -3.
    const win::DWORD error = win::get_last_error();
    spdlog::warn("Failed to open {}: {}", folder, error);
    return -static_cast<std::int32_t>(error);
  }
  // The find-first call has already filled in the first entry, so it is stored before the next one
  // is asked for.
  do entries.push_back(data);
  while (win::find_next_file_a(find, &data));
  win::find_close(find);
  return 0;
}

// Patterns come from a data file and are matched with RE2: linear in the text,
// no recursion, whatever the pattern. Longer patterns than any index needs are
// not compiled at all.
constexpr std::size_t kMaxPatternBytes = 1024;

// Thrown for a pattern that is no regular expression; reported as the file's
// parse failure.
struct BadPattern : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Whether `value` matches `pattern` as a whole. A pattern that is too long, or
// that RE2 refuses only for its size or for a construct it cannot match in
// linear time (look-around, large repeat counts), is logged and matches
// nothing; any other refusal is a BadPattern.
bool whole_match(const std::string& value, const std::string& pattern) {
  // Tested before RE2 sees the pattern, so its length also bounds the compile work. Exactly 1024
  // bytes is still compiled.
  if (pattern.size() > kMaxPatternBytes) {
    spdlog::warn("LED selection pattern of {} bytes is longer than {}: no match", pattern.size(), kMaxPatternBytes);
    return false;
  }
  RE2::Options options;
  // Under RE2's default UTF-8 setting, a lone byte above 0x7F would make the pattern invalid.
  options.set_encoding(RE2::Options::EncodingLatin1);  // bytes, as the texts are
  options.set_log_errors(false);
  // RE2 reports a bad pattern through error_code() and not by throwing, so the code is examined
  // before any match is tried.
  const RE2 re(pattern, options);
  switch (re.error_code()) {
    case RE2::NoError:
      // Both ends are anchored: "7.*" matches "750" but not "ABC 750".
      return RE2::FullMatch(value, re);
    case RE2::ErrorBadPerlOp:
    case RE2::ErrorRepeatSize:
    case RE2::ErrorPatternTooLarge:
      spdlog::warn("LED selection pattern \"{}\" cannot be matched: {}; no match", pattern, re.error());
      return false;
    default:
      throw BadPattern(re.error());
  }
}

// One index entry's conditions; -22 when an attribute cannot be read.
std::int32_t entry_matches(const YAML::Node& conditions, bool* matches) {
  *matches = true;
  // All conditions present must hold, and an absent one is not tested, so an entry of {} matches.
  // From here on the flag only changes from true to false, so a later success cannot undo an
  // earlier failure.
  if (const YAML::Node sysinfo = conditions["sysinfo"]) {
    // Thrown as a YAML conversion error so that match_led_index reports -5, unlike the -22 for an
    // entry that is no map.
    if (!sysinfo.IsMap()) throw YAML::TypedBadConversion<std::map<std::string, std::string>>(sysinfo.Mark());
    for (const auto& attribute : sysinfo) {
      const std::string name = attribute.first.as<std::string>();
      const std::string pattern = attribute.second.as<std::string>();
      std::string value;
      if (std::int32_t rc = get_sysinfo(value, name); rc != 0) {
        spdlog::warn("Failed to get sysinfo attr {}, {}", name, rc);
        return -22;
      }
      if (!whole_match(value, pattern)) {
        *matches = false;
        // Ends the attribute loop only. The CPU conditions below are still evaluated, so an
        // invalid cpu_gen pattern gives -5 even for an entry that has already failed.
        break;
      }
    }
  }
  if (const YAML::Node sku = conditions["cpu_sku"]) {
    const std::string wanted = sku.as<std::string>();
    std::string actual;
    if (std::int32_t rc = get_cpu_sku(actual); rc != 0)
      spdlog::debug("Failed to get cpu sku {}", rc);  // the condition passes
    else if (actual != wanted)
      *matches = false;
  }
  if (const YAML::Node gen = conditions["cpu_gen"]) {
    if (!whole_match(win::cpu_brand_string(), gen.as<std::string>())) *matches = false;
  }
  return 0;
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  // The dot names are compared with the whole name: "a..b" passes, while "../x" is refused for its
  // slash.
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::int32_t match_led_vendor(std::string& folder, const std::string& vendor) {
  const std::string path = get_vendor_yaml_path();
  if (!exists(path)) {
    spdlog::info("Missing vendor list in {}", path);
    return -2;
  }
  try {
    const YAML::Node doc = load_yaml_file(path);
    if (const YAML::Node vendors = doc["vendors"]) {
      // The conversion covers the whole section before the first comparison, so one vendor whose
      // value is no list fails the call with -5, even if another vendor would match. The std::map
      // also gives the sorted order.
      for (const auto& [name, texts] : vendors.as<std::map<std::string, std::vector<std::string>>>()) {
        if (!is_plain_file_name(name)) {
          spdlog::warn("Invalid vendor folder name \"{}\" in {}", name, path);
          continue;
        }
        for (const std::string& text : texts) {
          if (text == vendor) {
            folder = name;
            return 0;
          }
        }
      }
    }
  } catch (const YAML::Exception& e) {
    spdlog::error("Failed to parse {}: {}", path, e.what());
    return -5;
  }
  spdlog::info("Not a LED supported vendor \"{}\"", vendor);
  return -2;
}

std::int32_t match_led_index(std::string& path, const std::string& product_folder) {
  const std::string index_path = product_folder + "\\index.yaml";
  if (!exists(index_path)) {
    spdlog::warn("Missing index.yaml in {}", product_folder);
    return -2;
  }
  try {
    const YAML::Node doc = load_yaml_file(index_path);
    const YAML::Node index = doc["index"];
    if (!index) {
      spdlog::warn("Invalid index.yaml header format in {}", product_folder);
      return -22;
    }
    if (!index.IsMap()) {
      spdlog::warn("Invalid index.yaml index format in {}", product_folder);
      return -22;
    }
    for (const auto& entry : index) {
      // Checked as the loop reaches each entry: a malformed entry before the first match ends the
      // lookup, and one after it goes unnoticed.
      if (!entry.second.IsMap()) {
        spdlog::warn("Invalid index.yaml attribute format in {}", product_folder);
        return -22;
      }
      bool matches = false;
      // An unreadable attribute stops the search here, although a later entry might match without
      // it.
      if (std::int32_t rc = entry_matches(entry.second, &matches); rc != 0) return rc;
      if (!matches) continue;
      const std::string name = entry.first.as<std::string>();
      if (!is_plain_file_name(name)) {
        spdlog::warn("Invalid LED config name \"{}\" in {}", name, index_path);
        continue;
      }
      path = product_folder + "\\" + name + ".yaml";
      return 0;
    }
  } catch (const YAML::Exception& e) {
    spdlog::error("Failed to parse {}: {}", index_path, e.what());
    return -5;
  } catch (const BadPattern& e) {
    spdlog::error("Failed to parse {}: {}", index_path, e.what());
    return -5;
  }
  spdlog::warn("No matched LED config in {}", product_folder);
  return -2;
}

std::int32_t find_led_config(std::string& path, bool use_default) {
  std::string vendor, product;
  if (std::int32_t rc = get_sysinfo(vendor, "sys_vendor"); rc != 0) return rc;
  if (std::int32_t rc = get_sysinfo(product, "product_name"); rc != 0) return rc;
  std::string vendor_name;
  if (std::int32_t rc = match_led_vendor(vendor_name, vendor); rc < 0) return rc;

  const std::string led_conf = get_led_conf_dir();
  std::vector<win::FindData> entries;
  if (std::int32_t rc = list_folder(led_conf, entries); rc != 0) return rc;
  std::string vendor_folder;
  for (const win::FindData& e : entries) {
    if (e.file_name == vendor_name) {
      // No separator is added, because get_led_conf_dir() has to end in a backslash. The name is
      // compared byte for byte with the listing, so "alpha" does not serve for "Alpha".
      vendor_folder = led_conf + e.file_name;
      break;
    }
  }
  if (vendor_folder.empty()) return -2;

  if (use_default) {
    const std::string default_path = vendor_folder + "\\default.yaml";
    if (!exists(default_path)) return -2;
    path = default_path;
    return 0;
  }
  // list_folder appends, so without this the entries of led_conf would be tried as product files.
  entries.clear();
  if (std::int32_t rc = list_folder(vendor_folder, entries); rc != 0) return rc;
  for (const win::FindData& e : entries) {
    if (!is_plain_file_name(e.file_name)) continue;  // "." and ".." lead out of the folder
    const std::string entry_path = vendor_folder + "\\" + e.file_name;
    win::CrtStat st;
    if (win::crt_stat(entry_path, &st) != 0) {
      spdlog::warn("Failed to stat {}: {}", entry_path, std::strerror(errno));
      continue;
    }
    // The entry's name has to occur inside the product text, so folder "75" is entered for product
    // "750". The first such folder decides: if its index has no match, later entries are not
    // tried.
    if ((st.mode & win::CRT_S_IFDIR) && product.find(e.file_name) != std::string::npos) {
      std::string chosen;
      std::int32_t rc = match_led_index(chosen, entry_path);
      if (rc < 0) return rc;
      if (chosen.empty()) return -2;
      path = chosen;
      return 0;
    }
    const std::size_t yaml = e.file_name.find(".yaml");
    // The part before the first ".yaml" must occur in the product text: "R750.yaml.yaml" is tested
    // as "R750".
    if ((st.mode & win::CRT_S_IFREG) && e.file_name.size() >= 5 && yaml != std::string::npos &&
        product.find(e.file_name.substr(0, yaml)) != std::string::npos) {
      path = entry_path;
      return 0;
    }
  }
  return -2;
}

std::int32_t get_cpu_sku(std::string& sku) {
  std::uint32_t value = 0;
  if (pci_config_read_checked(*get_pci_access(), kCpuProbeKey, kCpuSkuOffset, 1, &value) != 0) return -2;
  // Tested from both bits down to one: 0xC0 gives "xcc", 0x40 gives "mcc", and 0x80 gives "none"
  // because bit 6 is clear. A byte of 0xFF, as an absent PCI function reads, gives "xcc".
  sku = (value & 0xC0) == 0xC0 ? "xcc" : (value & 0x40) ? "mcc" : "none";
  return 0;
}

}  // namespace kalvo
