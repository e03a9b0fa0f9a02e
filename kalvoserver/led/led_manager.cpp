/*
 * Records the pattern asked for each drive in a map for its route (bay, slot or device path), then
 * has refresh_leds send the recorded patterns out. Since every refresh rewrites all recorded
 * slots, those records also bring the LEDs back after a new configuration. apply_config fills the
 * slot, value and pattern tables that this path reads, and load_led_config builds its input from
 * two layered files. The set_pattern_by_ methods lock the manager mutex themselves, while
 * refresh_leds and set_slot_pattern expect it held; it is not recursive, so the two groups must
 * not be mixed.
 */
#include "led/led_manager.h"

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "common/process_globals.h"
#include "device/wmi.h"
#include "device/nvme_identity.h"
#include "led/bdf.h"
#include "led/ipmi.h"
#include "led/led_config_file.h"
#include "led/led_selection.h"

namespace kalvo {

namespace {

constexpr const char* kBayVendor = "Dell Inc.";  // drives shown through the BMC's drive bays
// Caps both slot_count_ and the slot loop in apply_config: led_bdf entries from index 32 on are
// ignored.
constexpr int kMaxSlots = 32;
// Its low 32 bits are all ones, the form is_no_slot accepts, so refresh_leds skips no bay when
// given this value.
constexpr std::uint64_t kAllLocations = 0xFFFFFFFFull;

// Each pair holds the power state, then the attention state. Failure is {off, on}: with the
// standard values 0x03 and 0x40, Slot Control reads 0x0340.
const std::map<LedPattern, std::pair<LedState, LedState>> kStandardPatterns = {
    {LP_NORMAL, {LS_OFF, LS_OFF}},   {LP_FAILURE, {LS_OFF, LS_ON}}, {LP_REBUILD, {LS_ON, LS_ON}},
    {LP_LOCATE, {LS_ON, LS_OFF}},    {LP_HOTSPARE, {LS_BLINK, LS_OFF}},
};

// Off is not zero here: it is 0x03 for power and 0xC0 for attention, so all three states need an
// entry.
std::map<LedState, std::uint32_t> standard_values(LedType type) {
  return {{LS_OFF, standard_led_value(type, LS_OFF)},
          {LS_ON, standard_led_value(type, LS_ON)},
          {LS_BLINK, standard_led_value(type, LS_BLINK)}};
}

std::string slot_number_text(std::int32_t slot) { return slot == -1 ? "N/A" : std::to_string(slot); }

}  // namespace

// Online, offline, unknown and unconfigured-good drives take the default branch; a new state shows
// normal until it gets a case.
LedPattern pattern_for_state(PhysicalDriveState state) {
  switch (state) {
    case PDS_FAILED:
    case PDS_MISSING:
    case PDS_UNCONFIGURED_BAD: return LP_FAILURE;
    case PDS_REBUILD: return LP_REBUILD;
    case PDS_HOTSPARE: return LP_HOTSPARE;
    default: return LP_NORMAL;
  }
}

std::uint16_t bay_state_code(LedPattern pattern) {
  switch (pattern) {
    case LP_NORMAL: return 0x02;
    case LP_FAILURE: return 0x22;
    case LP_REBUILD: return 0x12;
    case LP_LOCATE: return 0x0A;
    case LP_HOTSPARE: return 0x06;
    default: return 0x00;
  }
}

KalvoLedManager::KalvoLedManager() : KalvoLedManager(get_pci_access()) {}

// Starting from the standard tables lets a slot entered through query_led_reg show patterns before
// any configuration is applied.
KalvoLedManager::KalvoLedManager(std::shared_ptr<PciAccess> pci)
    : pci_(std::move(pci)),
      patterns_(kStandardPatterns),
      pwr_values_(standard_values(LT_PWR)),
      attn_values_(standard_values(LT_ATTN)) {}

KalvoLedManager::~KalvoLedManager() {
  // Joined with no mutex held, because the lighter thread takes the special-pattern mutex and a
  // join under it could wait forever. Destroying a thread that is still joinable would end the
  // process.
  if (running_.exchange(false) && lighter_.joinable()) lighter_.join();
  // No lighter is left to show a special pattern (normal may be one): the
  // slots get the plain normal state.
  {
    std::scoped_lock lock(mutex_, special_mutex_);
    expanded_.clear();
  }
  // Runs after both mutexes are released, since it locks the manager mutex itself.
  set_all_slots_pattern(LP_NORMAL);
}

// ---- drives ---------------------------------------------------------------------

void KalvoLedManager::update_pd_led(const LedTarget& target) {
  set_pd_pattern(target, pattern_for_state(target.state));
}

void KalvoLedManager::locate_pd(const LedTarget& target) { set_pd_pattern(target, LP_LOCATE); }

// The comparison is exact, including case and the final period. The lock ends with the call, so
// callers can go on to methods that take it again.
bool KalvoLedManager::is_bay_vendor() {
  std::lock_guard lock(mutex_);
  return vendor_ == kBayVendor;
}

// The vendor decides first: a bay drive goes to the BMC even when its slot is known. The device
// path is used only when there is neither a bay vendor nor a slot.
void KalvoLedManager::set_pd_pattern(const LedTarget& target, LedPattern pattern) {
  if (is_bay_vendor())
    set_pattern_by_bay(target.pci_location, pattern);
  else if (!is_no_slot(target.slot_bdf))
    set_pattern_by_slot(target.slot_bdf, pattern);
  else
    set_pattern_by_device(target.device_path, pattern);
}

void KalvoLedManager::remove_pd(const LedTarget& target) {
  if (is_bay_vendor()) {
    // Normal has to be sent before the erase, because refresh_leds sends only recorded patterns.
    // Once erased, the drive is left out of later refreshes.
    set_pattern_by_bay(target.pci_location, LP_NORMAL);
    std::lock_guard lock(mutex_);
    bay_patterns_.erase(target.pci_location);
  } else if (is_no_slot(target.slot_bdf)) {
    set_pattern_by_device(target.device_path, LP_NORMAL);
    std::lock_guard lock(mutex_);
    device_patterns_.erase(target.device_path);
  } else {
    set_pattern_by_slot(target.slot_bdf, LP_NORMAL);
    // Normal may itself be a special pattern, in which case the call above has just made it
    // active; this stops it for the empty slot.
    unset_special_pattern(target.slot_bdf);
    std::lock_guard lock(mutex_);
    slot_patterns_.erase(target.slot_bdf);
  }
}

std::int32_t KalvoLedManager::get_slot_by_bdf(std::uint64_t key, std::int32_t* slot) const {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(key);
  *slot = it == slots_.end() ? -1 : it->second.slot_id;
  return it == slots_.end() ? -2 : 0;
}

bool KalvoLedManager::slot_info(std::uint64_t key, SlotLedInfo* info) const {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(key);
  if (it == slots_.end()) return false;
  *info = it->second;
  return true;
}

// A refused slot returns before the pattern is recorded, so later refreshes do not try it again.
void KalvoLedManager::set_pattern_by_slot(std::uint64_t key, LedPattern pattern) {
  std::lock_guard lock(mutex_);
  if (is_no_slot(key)) return;
  auto it = slots_.find(key);
  if (it == slots_.end()) {
    spdlog::warn("BDF ({}) not found in map, skip update led state with {}", bdf_key_text(key),
                 led_pattern_text(pattern));
    return;
  }
  if (!it->second.led_supported) {
    spdlog::warn("BDF ({}) led is not supported, skip update led state with {}", bdf_key_text(key),
                 led_pattern_text(pattern));
    return;
  }
  // Written to this slot alone and not recorded, so the refresh below replaces it with the new
  // pattern.
  if (reset_pattern_ != LP_NONE) set_slot_pattern(key, reset_pattern_);
  slot_patterns_[key] = pattern;
  // 0 is not a no-slot value, so bays are skipped unless one is recorded at location 0; all
  // recorded slots are rewritten.
  refresh_leds(0);
  spdlog::info("Set slot {} LED ({}) to pattern {}", slot_number_text(it->second.slot_id), bdf_key_text(key),
               led_pattern_text(pattern));
}

void KalvoLedManager::set_pattern_by_device(const std::string& path, LedPattern pattern) {
  std::lock_guard lock(mutex_);
  // refresh_leds does not read this map, so the entry lights nothing; the refresh only rewrites
  // the recorded slots.
  device_patterns_[path] = pattern;
  refresh_leds(0);
  spdlog::info("Set slot N/A LED ({}) to pattern {}", path, led_pattern_text(pattern));
}

void KalvoLedManager::set_pattern_by_bay(std::uint64_t location, LedPattern pattern) {
  std::lock_guard lock(mutex_);
  bay_patterns_[location] = pattern;
  refresh_leds(location);
  spdlog::info("Set dev N/A LED ({}) to pattern {}", bdf_key_text(location), led_pattern_text(pattern));
}

void KalvoLedManager::refresh_leds(std::uint64_t which) {
  for (const auto& [location, pattern] : bay_patterns_) {
    if (location != which && !is_no_slot(which)) continue;
    // Splits the location into bus, device and function: 0x420000 gives 0x42, 0, 0.
    set_bay_drive_state(static_cast<int>((location >> 16) & 0xFF), static_cast<int>((location >> 8) & 0xFF),
                        static_cast<int>(location & 0xFF), bay_state_code(pattern));
  }
  for (const auto& [key, pattern] : slot_patterns_) set_slot_pattern(key, pattern);
}

void KalvoLedManager::set_slot_pattern(std::uint64_t key, LedPattern pattern) {
  auto it = slots_.find(key);
  if (it == slots_.end()) {
    spdlog::warn("BDF ({}) not found in map, skip set led state with {}", bdf_key_text(key), led_pattern_text(pattern));
    return;
  }
  const SlotLedInfo& info = it->second;
  if (!info.reg_loaded) {
    spdlog::warn("BDF ({}) reg not loaded, skip set led state with {}", bdf_key_text(key), led_pattern_text(pattern));
    return;
  }
  // Must come before any write: a special pattern still active would let the lighter thread
  // overwrite the state set below.
  unset_special_pattern(key);
  // An expanded pattern wins over the tables, even for a slot flagged for standard values.
  if (expanded_.count(pattern)) {
    set_special_pattern(key, pattern, info);
    return;
  }
  const auto& table = info.std_values ? kStandardPatterns : patterns_;
  auto pair = table.find(pattern);
  // A pattern missing from the table turns both indicators off.
  const auto [pwr, attn] = pair == table.end() ? std::pair{LS_OFF, LS_OFF} : pair->second;
  set_led_state(key, info, pwr, attn);
}

void KalvoLedManager::set_all_slots_pattern(LedPattern pattern) {
  std::lock_guard lock(mutex_);
  for (const auto& entry : slots_) set_slot_pattern(entry.first, pattern);
}

// ---- configuration -------------------------------------------------------------

void KalvoLedManager::warn_values_outside_masks(const LedConfig& config) const {
  // Only the indicator bits of Slot Control may change: other bits switch slot
  // power and hot-plug events.
  struct Table {
    const google::protobuf::Map<std::int32_t, std::uint32_t>& values;
    LedType type;
    const char* name;
  };
  for (const Table& t : {Table{config.pwr_state(), LT_PWR, "pwr"}, Table{config.attn_state(), LT_ATTN, "attn"}}) {
    // A configured power value of 0xFD has 0xFC outside 0x03, so it is reported as written 0x01.
    // This method only warns; apply_config stores the value unmasked.
    const std::uint32_t mask = t.type == LT_PWR ? 0x03 : 0xC0;
    // The schema's map has no order: warn in the order of the states.
    const std::map<std::int32_t, std::uint32_t> by_state(t.values.begin(), t.values.end());
    for (const auto& [state, value] : by_state)
      if (value & ~mask)
        spdlog::warn("LED config value 0x{:x} of {} {} has bits outside mask 0x{:x}; writing 0x{:x}", value, t.name,
                     led_state_text(static_cast<LedState>(state)), mask, value & mask);
  }
}

// Works in separate locked steps, because the manager mutex must be free when
// set_all_slots_pattern takes it. Another thread can therefore see a configuration that is partly
// applied.
void KalvoLedManager::apply_config(const LedConfig& config) {
  {
    std::lock_guard lock(mutex_);
    slot_count_ = std::min(config.led_bdf_size(), kMaxSlots);
    vendor_ = config.vendor();
    product_ = config.product();
    enabled_cmd_ = config.enabled_cmd();
    init_all_led_ = config.init_all_led();
    slot_id_offset_ = config.slot_id_offset();
    use_conf_addr_ = config.use_conf_addr();
    use_conf_pattern_ = config.use_conf_pattern();
  }
  if (config.use_conf_addr()) {
    warn_values_outside_masks(config);
    std::scoped_lock lock(mutex_, special_mutex_);
    for (int s = LS_OFF; s <= LS_BLINK; ++s) {
      auto p = config.pwr_state().find(s);
      auto a = config.attn_state().find(s);
      // A state the configuration leaves out becomes 0 instead of keeping its earlier value.
      pwr_values_[static_cast<LedState>(s)] = p == config.pwr_state().end() ? 0 : p->second;
      attn_values_[static_cast<LedState>(s)] = a == config.attn_state().end() ? 0 : a->second;
    }
  }
  for (int i = 0; i < std::min(config.led_bdf_size(), kMaxSlots); ++i) {
    // A record whose domain list is shorter than its slot list: domain 0.
    const std::uint64_t domain = i < config.led_domain_size() ? config.led_domain(i) : 0;
    // The shift is done in 64 bits so that high domain bits survive: domain 0x10000 with BDF
    // 0x400102 gives key 0x10000400102.
    const std::uint64_t key = (config.led_bdf(i) & 0xFFFFFFu) | (domain << 24);
    query_led_reg(key, static_cast<std::int32_t>(i + config.slot_id_offset()));
  }
  if (config.use_conf_pattern()) {
    std::lock_guard lock(mutex_);
    for (int p = LP_NORMAL; p <= LP_HOTSPARE; ++p) {
      auto it = config.pattern().find(p);
      // As with the values, a pattern left out is replaced, here by both indicators off.
      patterns_[static_cast<LedPattern>(p)] =
          it == config.pattern().end() ? std::pair{LS_OFF, LS_OFF} : std::pair{it->second.pwr(), it->second.attn()};
    }
  }
  expand_special_patterns(config);
  start_lighter();
  {
    std::lock_guard lock(mutex_);
    if (!config.reset_pattern_before_set().empty()) {
      reset_pattern_ = led_pattern_from_text(config.reset_pattern_before_set());
      spdlog::debug("led: reset parttern with {} before set", config.reset_pattern_before_set());
    } else {
      // Without a configured text the reset step in set_pattern_by_slot is switched off, including
      // the normal pattern it starts with.
      reset_pattern_ = LP_NONE;
    }
  }
  spdlog::info("LED config set");
  const std::string& command = config.enabled_cmd();
  if (!command.empty() && command != "null") {
    // Runs before the LED writes below. A failure is only logged, and the configuration still
    // counts as held.
    if (run_led_enable_command(command) < 0)
      spdlog::error("Failed to enable LED. Command: {}", command);
    else
      spdlog::info("LED config enabled");
  }
  // Has to precede the refresh, which then puts the recorded patterns back; in the other order a
  // failed drive would end up showing normal.
  if (config.init_all_led()) set_all_slots_pattern(LP_NORMAL);
  {
    std::lock_guard lock(mutex_);
    refresh_leds(kAllLocations);
  }
  config_held_.store(true);
}

void KalvoLedManager::clear_config() {
  config_held_.store(false);
  spdlog::info("LED config cleared");
}

// ---- process-wide instance and loading --------------------------------------------

std::shared_ptr<KalvoLedManager> get_led_manager() {
  static auto* holder = new std::shared_ptr<KalvoLedManager>;  // outlives every static destructor
  std::lock_guard lock(singleton_mutex());
  if (!*holder) {
    *holder = std::make_shared<KalvoLedManager>();
    // Drops only the holder's reference: a caller still keeping the pointer delays the destructor.
    // The next get_led_manager call makes a new manager and registers a reset again.
    auto reset = [] {
      std::lock_guard again(singleton_mutex());
      holder->reset();
    };
    if (process_cleaner()) {
      add_singleton_reset(reset);
    } else {
      // No process cleaner: stop the lighter thread at exit before the logger
      // it writes to goes away (handlers run before the statics made earlier).
      spdlog::default_logger();
      std::atexit(+reset);
    }
  }
  return *holder;
}

// Parses the default file first so that the product file can override it. With a product file
// present, its parse result alone decides the return value.
std::int32_t load_led_config(LedConfig& config) {
  std::string default_path;
  const bool have_default = find_led_config(default_path, true) == 0;
  if (have_default) {
    std::string vendor;
    if (get_sysinfo(vendor, "sys_vendor") == 0) {
      spdlog::info("Read {} default LED config", vendor);
      parse_led_config_file(config, default_path, true);
    }
  }
  std::string product_path;
  const std::int32_t found = find_led_config(product_path, false);
  if (found != 0) return have_default ? 0 : found;
  spdlog::info("Read product LED config: {}", product_path);
  return parse_led_config_file(config, product_path, false);
}

}  // namespace kalvo
