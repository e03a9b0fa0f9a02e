// Slot indicators through the Slot Control register of the PCI Express
// capability of the port above the slot.
#include <spdlog/spdlog.h>

#include "device/nvme_identity.h"
#include "led/bdf.h"
#include "led/led_manager.h"

namespace kalvo {

namespace {

// Offsets from the start of the PCI Express capability.
constexpr std::uint32_t kSlotCapabilities = 0x14;
constexpr std::uint32_t kSlotControlLow = 0x18;   // attention indicator control, bits 7-6
constexpr std::uint32_t kSlotControlHigh = 0x19;  // power indicator control, bits 1-0 (register bits 9-8)
constexpr std::uint32_t kPowerMask = 0x03;
constexpr std::uint32_t kAttentionMask = 0xC0;
constexpr std::uint32_t kIndicatorsPresent = 0x18;  // attention (bit 3) and power (bit 4) indicators

std::uint32_t value_of(const std::map<LedState, std::uint32_t>& table, LedState state) {
  auto it = table.find(state);
  return it == table.end() ? 0 : it->second;
}

}  // namespace

std::uint32_t standard_led_value(LedType type, LedState state) {
  static constexpr std::uint32_t kPower[] = {0x03, 0x01, 0x02};      // off, on, blink
  static constexpr std::uint32_t kAttention[] = {0xC0, 0x40, 0x80};  // off, on, blink
  if (state < LS_OFF || state > LS_BLINK) return 0;
  return type == LT_PWR ? kPower[state] : kAttention[state];
}

void KalvoLedManager::query_led_reg(std::uint64_t key, std::int32_t slot) {
  std::lock_guard lock(mutex_);
  SlotLedInfo& info = slots_[key];
  if (slot >= 0) info.slot_id = slot;
  std::uint32_t cap = 0;
  if (find_pcie_capability(*pci_, key, &cap) != 0) {
    spdlog::warn("Failed to query led reg of {}", bdf_key_text(key));
    return;
  }
  info.pwr_reg = cap + kSlotControlHigh;
  info.attn_reg = cap + kSlotControlLow;
  info.pwr_mask = kPowerMask;
  info.attn_mask = kAttentionMask;
  info.reg_loaded = true;
  info.led_supported = (pci_config_read(*pci_, key, cap + kSlotCapabilities, 4) & kIndicatorsPresent) ==
                       kIndicatorsPresent;
  if (key & kStandardValuesFlag) info.std_values = true;
}

void KalvoLedManager::set_led_state(std::uint64_t key, const SlotLedInfo& info, LedState pwr, LedState attn) {
  spdlog::debug("Set ({}) LED state with {} {}", bdf_key_text(key), led_state_text(pwr), led_state_text(attn));
  const std::uint32_t pwr_value = info.std_values ? standard_led_value(LT_PWR, pwr) : value_of(pwr_values_, pwr);
  const std::uint32_t attn_value =
      info.std_values ? standard_led_value(LT_ATTN, attn) : value_of(attn_values_, attn);
  pci_config_update(*pci_, key, info.pwr_reg, info.pwr_mask, pwr_value, 1);
  pci_config_update(*pci_, key, info.attn_reg, info.attn_mask, attn_value, 1);
}

}  // namespace kalvo
