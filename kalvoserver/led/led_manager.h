// The LED manager: makes the enclosure LED of every physical drive show the
// drive's state. One process-wide KalvoLedManager holds the applied LED
// configuration, the table of known slots and the pattern last asked for every
// drive. A drive's pattern goes out through the BMC's drive-bay command when the
// applied vendor is "Dell Inc.", through the indicator bits of its slot's
// PCI Express Slot Control register when its slot is known (special patterns
// stepped by the lighter thread), and is only recorded otherwise.
//
// Locks, always in this order: the manager mutex (slot table, recorded
// patterns, pattern table, reset pattern), the special-pattern mutex (active
// special patterns), the PCI access mutex. The indicator value tables and the
// expanded special patterns are changed holding the first two and read under
// either. The lighter thread takes only the last two.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "led/led_schema.h"
#include "led/pci_access.h"

namespace kalvo {

// What the manager knows of one slot's indicator registers.
struct SlotLedInfo {
  std::int32_t slot_id = -1;   // slot number shown to the user; -1 when none was given
  bool reg_loaded = false;     // the registers below were read from the port
  std::uint32_t pwr_reg = 0;   // configuration-space offset of the power indicator byte
  std::uint32_t attn_reg = 0;  // ... of the attention indicator byte
  std::uint32_t pwr_mask = 0;
  std::uint32_t attn_mask = 0;
  bool std_values = false;     // write the standard values and use the standard patterns
  bool led_supported = false;  // the slot reports both indicators
};

// What a physical drive hands to the manager.
struct LedTarget {
  std::uint64_t slot_bdf = 0xFFFFFFFFull;  // BDF key of the slot's port; low 32 bits all ones: none
  std::uint64_t pci_location = 0;          // the drive's own bus, device, function (bits 16-23, 8-15, 0-7)
  std::string device_path;
  PhysicalDriveState state = PDS_UNKNOWN;
};

// The pattern a drive state calls for: failed, missing and unconfigured-bad
// drives show failure, rebuilding drives rebuild, hot spares hotspare, all
// others normal.
LedPattern pattern_for_state(PhysicalDriveState state);

// The drive-bay state code the BMC is told for a pattern.
std::uint16_t bay_state_code(LedPattern pattern);

// The standard register value of an indicator state: power values go to the
// Slot Control high byte (mask 0x03), attention values to the low byte (mask
// 0xC0).
std::uint32_t standard_led_value(LedType type, LedState state);

class KalvoLedManager {
 public:
  // Uses the process-wide PCI access object, which it keeps alive.
  KalvoLedManager();
  explicit KalvoLedManager(std::shared_ptr<PciAccess> pci);
  // Stops the lighter thread, shows the normal pattern on every known slot.
  ~KalvoLedManager();
  KalvoLedManager(const KalvoLedManager&) = delete;
  KalvoLedManager& operator=(const KalvoLedManager&) = delete;

  // ---- drives ----
  void update_pd_led(const LedTarget& target);
  void locate_pd(const LedTarget& target);
  void set_pd_pattern(const LedTarget& target, LedPattern pattern);
  // Shows the normal pattern and forgets the drive's pattern; the slot stays known.
  void remove_pd(const LedTarget& target);
  // 0 with the slot number (which may be -1), or -2 with -1 for an unknown key.
  std::int32_t get_slot_by_bdf(std::uint64_t key, std::int32_t* slot) const;
  // Enters a slot (number -1 keeps the entry's number) and reads its registers.
  void query_led_reg(std::uint64_t key, std::int32_t slot);

  // ---- configuration ----
  // Installs a configuration: indicator values, slots, patterns, special
  // patterns (and the lighter thread), the reset pattern; runs its enable
  // command; sets the slots to normal when asked to; refreshes every recorded
  // LED; marks the configuration as held. Overwrites only what the record
  // supplies.
  void apply_config(const LedConfig& config);
  // Drops the held mark; the LEDs and tables stay as they are.
  void clear_config();
  // True from apply_config until clear_config.
  bool config_held() const { return config_held_.load(); }

  // ---- slot indicators ----
  // Writes both indicator states to the slot; called with the manager mutex or
  // the special-pattern mutex held.
  void set_led_state(std::uint64_t key, const SlotLedInfo& info, LedState pwr, LedState attn);

  // ---- special patterns ----
  void expand_special_patterns(const LedConfig& config);
  void set_special_pattern(std::uint64_t key, LedPattern pattern, const SlotLedInfo& info);
  void unset_special_pattern(std::uint64_t key);

  // ---- observers (diagnostics and tests) ----
  // A copy of the slot's table entry; false for an unknown key.
  bool slot_info(std::uint64_t key, SlotLedInfo* info) const;
  // The eight phases of an expanded special pattern; empty when it has none.
  std::vector<std::pair<LedType, LedState>> expanded_phases(LedPattern pattern);
  bool lighter_running() const { return running_.load(); }

 private:
  using Phases = std::vector<std::pair<LedType, LedState>>;

  void set_pattern_by_slot(std::uint64_t key, LedPattern pattern);
  void set_pattern_by_device(const std::string& path, LedPattern pattern);
  void set_pattern_by_bay(std::uint64_t location, LedPattern pattern);
  void refresh_leds(std::uint64_t which);                       // manager mutex held
  void set_slot_pattern(std::uint64_t key, LedPattern pattern);  // manager mutex held
  void set_all_slots_pattern(LedPattern pattern);
  bool is_bay_vendor();
  void warn_values_outside_masks(const LedConfig& config) const;
  void start_lighter();
  void led_lighter_thread();

  std::shared_ptr<PciAccess> pci_;

  // Applied configuration (manager mutex).
  std::string vendor_, product_, enabled_cmd_;
  bool init_all_led_ = false;
  std::uint32_t slot_id_offset_ = 0;
  bool use_conf_addr_ = false;
  bool use_conf_pattern_ = false;
  int slot_count_ = 0;
  std::map<std::uint64_t, SlotLedInfo> slots_;
  std::map<LedPattern, std::pair<LedState, LedState>> patterns_;
  LedPattern reset_pattern_ = LP_NORMAL;
  // Changed holding both mutexes, read under either.
  std::map<LedState, std::uint32_t> pwr_values_, attn_values_;
  std::map<LedPattern, Phases> expanded_;

  mutable std::mutex mutex_;
  std::map<std::uint64_t, LedPattern> slot_patterns_;
  std::map<std::string, LedPattern> device_patterns_;
  std::map<std::uint64_t, LedPattern> bay_patterns_;

  std::mutex special_mutex_;
  std::map<std::uint64_t, LedPattern> active_patterns_;
  std::map<std::uint64_t, SlotLedInfo> active_slots_;

  std::atomic<bool> config_held_{false};
  std::atomic<bool> running_{false};
  std::thread lighter_;  // last: it may only run while everything above exists
};

// The process-wide manager, made on first use under the singleton mutex; the
// process cleaner releases it at exit (without a cleaner, an exit handler
// does).
std::shared_ptr<KalvoLedManager> get_led_manager();

// Fills `config` from the LED configuration files chosen for this machine: the
// vendor's default file (missing keys not reported), then the product file over
// it. 0 when the product file was read or a default file was found; otherwise
// the selection's negative result, or -5 when the product file is rejected.
std::int32_t load_led_config(LedConfig& config);

}  // namespace kalvo
