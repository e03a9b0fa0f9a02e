/*
 * Checks the LED manager against a simulated machine: the tests apply a configuration, hand in
 * drive targets, then read back the slot's registers, the BMC's log or the program's log. Most
 * expectations are whole Slot Control values, so they catch a wrong indicator as well as a
 * disturbed neighbouring bit. Changes made behind the manager's back with poke show whether a slot
 * was really rewritten. Derived fixtures alter the machine through customise, and log_.clear()
 * marks the point from which messages count.
 */
#include "led/led_manager.h"

#include <gtest/gtest.h>

#include "led/bdf.h"
#include "led/ipmi.h"
#include "led_test_machine.h"
#include "machine/faults.h"

namespace kalvo {
namespace {

using kalvo::testing::LedMachineTest;

constexpr unsigned kCap = machine::kPortExpressCapability;
// Slot Control is a 16-bit little-endian register, so its bits 9-8 are bits 1-0 of the byte at
// 0x19. The value 0x0340 is therefore 0x03 (power off) in the high byte and 0x40 (attention on) in
// the low byte.
constexpr unsigned kControlLow = kCap + 0x18;   // attention indicator bits 7-6
constexpr unsigned kControlHigh = kCap + 0x19;  // power indicator bits 1-0

// Covers the pure mappings without a machine. Offline and unknown drives are listed because they
// reach normal only through the default branch, as LP_NONE reaches bay code 0x00.
TEST(LedPatterns, DriveStatesAndBayCodes) {
  const std::pair<PhysicalDriveState, LedPattern> states[] = {
      {PDS_UNKNOWN, LP_NORMAL},      {PDS_ONLINE, LP_NORMAL},     {PDS_HOTSPARE, LP_HOTSPARE},
      {PDS_FAILED, LP_FAILURE},      {PDS_OFFLINE, LP_NORMAL},    {PDS_REBUILD, LP_REBUILD},
      {PDS_MISSING, LP_FAILURE},     {PDS_UNCONFIGURED_GOOD, LP_NORMAL}, {PDS_UNCONFIGURED_BAD, LP_FAILURE},
  };
  for (auto [state, pattern] : states) EXPECT_EQ(pattern_for_state(state), pattern) << state;
  const std::pair<LedPattern, std::uint16_t> codes[] = {
      {LP_NORMAL, 0x02}, {LP_FAILURE, 0x22}, {LP_REBUILD, 0x12}, {LP_LOCATE, 0x0A}, {LP_HOTSPARE, 0x06},
      {LP_NONE, 0x00},
  };
  for (auto [pattern, code] : codes) EXPECT_EQ(bay_state_code(pattern), code) << pattern;
  // Guards against taking off for zero: the off value has both power bits set.
  EXPECT_EQ(standard_led_value(LT_PWR, LS_OFF), 0x03u);
  EXPECT_EQ(standard_led_value(LT_ATTN, LS_BLINK), 0x80u);
}

class LedManagerTest : public LedMachineTest {};

// All cases run on the same slot, so each one must also undo the pattern before it. Rebuild, for
// example, combines power on 0x01 with attention on 0x40 into 0x0140, and online then has to bring
// back 0x03C0.
TEST_F(LedManagerTest, SlotIndicatorsFollowTheDriveState) {
  led_->apply_config(slots_config(4));
  struct Case {
    PhysicalDriveState state;
    const char* power;
    const char* attention;
    std::uint16_t control;
  };
  const Case cases[] = {
      {PDS_FAILED, "off", "on", 0x0340},    {PDS_REBUILD, "on", "on", 0x0140},
      {PDS_HOTSPARE, "blink", "off", 0x02C0}, {PDS_ONLINE, "off", "off", 0x03C0},
      {PDS_MISSING, "off", "on", 0x0340},   {PDS_UNCONFIGURED_GOOD, "off", "off", 0x03C0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    led_->update_pd_led(target(2, c.state));
    EXPECT_EQ(shown(2).power, c.power);
    EXPECT_EQ(shown(2).attention, c.attention);
    EXPECT_EQ(shown(2).slot_control, c.control);
  }
  led_->locate_pd(target(2));
  EXPECT_EQ(shown(2).power, "on");
  EXPECT_EQ(shown(2).attention, "off");
  // Slot 0 is known but has no recorded pattern, so the refreshes caused by slot 2 must pass it
  // by.
  EXPECT_EQ(shown(0).slot_control, 0x03C0) << "other slots untouched";
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Set slot 2 LED (00000:40:01.2) to pattern locate")) << log_.dump();
}

TEST_F(LedManagerTest, EverySlotChangeRewritesAllRecordedSlotsAfterTheResetPattern) {
  LedConfig config = slots_config(4);
  // Locate is power on, attention off, which differs from both drive patterns used here, so the
  // reset write can be told apart in the log.
  config.set_reset_pattern_before_set("LOCATE");
  led_->apply_config(config);
  led_->update_pd_led(target(1, PDS_FAILED));
  // The manager is not told of this change; only a rewrite of slot 1 during the update of slot 3
  // can turn the indicator on again.
  poke("0000:40:01.1", kControlLow, 0xC0);  // someone switched slot 1's attention off
  log_.clear();
  led_->update_pd_led(target(3, PDS_REBUILD));
  EXPECT_EQ(shown(1).attention, "on") << "slot 1 was rewritten";
  EXPECT_EQ(shown(3).power, "on");
  std::vector<std::string> writes;
  // Matching "Set (" at the start keeps the register writes and drops the "Set slot 3 LED" summary
  // line.
  for (const auto& l : log_.lines())
    if (l.text.rfind("Set (", 0) == 0) writes.push_back(l.text);
  // The recorded slots follow in ascending key order, because they are kept in a std::map.
  EXPECT_EQ(writes, (std::vector<std::string>{
                        "Set (00000:40:01.3) LED state with ON OFF",   // the reset pattern first
                        "Set (00000:40:01.1) LED state with OFF ON",   // then every recorded slot
                        "Set (00000:40:01.3) LED state with ON ON",
                    }));
}

TEST_F(LedManagerTest, OnlyTheIndicatorBitsOfSlotControlChange) {
  // Power controller off (bit 10) and hot-plug interrupts on (bit 5) must survive.
  poke("0000:40:01.0", kControlHigh, 0x04 | 0x03);
  // Bits 7-6 start as off, and bit 5 is the one that has to survive in this byte.
  poke("0000:40:01.0", kControlLow, 0x20 | 0xC0);
  LedConfig config = slots_config(1);
  config.set_use_conf_addr(true);
  // Both on values carry stray bits: 0xFD & 0x03 leaves 0x01 and 0x5F & 0xC0 leaves 0x40. Written
  // unmasked, they would set bits outside the indicators.
  config.mutable_pwr_state()->insert({{LS_OFF, 0x03}, {LS_ON, 0xFD}, {LS_BLINK, 0x02}});
  config.mutable_attn_state()->insert({{LS_OFF, 0xC0}, {LS_ON, 0x5F}, {LS_BLINK, 0x80}});
  led_->apply_config(config);
  EXPECT_TRUE(log_.contains(spdlog::level::warn,
                            "LED config value 0xfd of pwr ON has bits outside mask 0x3; writing 0x1")) << log_.dump();
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "LED config value 0x5f of attn ON has bits outside mask 0xc0"));
  led_->update_pd_led(target(0, PDS_REBUILD));  // power on, attention on
  // 0x04 was there before the update and 0x01 is the masked power value, so the byte must read
  // 0x05.
  EXPECT_EQ(peek("0000:40:01.0", kControlHigh), 0x04 | 0x01);
  EXPECT_EQ(peek("0000:40:01.0", kControlLow), 0x20 | 0x40);
}

TEST_F(LedManagerTest, ReadModifyWriteAndWidths) {
  PciAccess pci;
  const std::uint64_t k = key(0);
  poke("0000:40:01.0", 0xA0, 0x0F);
  // Bits outside the mask are kept: 0x0F without 0x03 is 0x0C, and adding 0x02 gives 0x0E.
  pci_config_update(pci, k, 0xA0, 0x03, 0x02, 1);
  EXPECT_EQ(peek("0000:40:01.0", 0xA0), 0x0E);
  pci_config_update(pci, k, 0xA0, 0xFFFFFFFFu, 0x12345A5Au, 1);
  EXPECT_EQ(peek("0000:40:01.0", 0xA0), 0x5A) << "all-ones mask: the value's low byte";
  // A two-byte write stores the low byte first, which is why the last check of this test finds
  // 0xEF at 0xA0.
  pci_config_update(pci, k, 0xA0, 0xFFFF, 0xBEEF, 2);
  EXPECT_EQ(pci_config_read(pci, k, 0xA0, 2), 0xBEEFu);
  EXPECT_EQ(pci_config_read(pci, k, 0xA0, 4) & 0xFFFF, 0xBEEFu);
  pci_config_update(pci, k, 0xA0, 0xFF, 0x00, 3);
  EXPECT_EQ(pci_config_read(pci, k, 0xA0, 3), 0u);
  // The count covers both calls made with width 3, the update and the read.
  EXPECT_EQ(log_.count("Not a supported width: 3"), 2u);
  EXPECT_EQ(peek("0000:40:01.0", 0xA0), 0xEF) << "nothing written at an unsupported width";
}

// One PciAccess object is used throughout, so the later success shows that a failed start is not
// remembered.
TEST_F(LedManagerTest, LibraryErrorsFailTheAccessAndTheNextUseTriesAgain) {
  std::filesystem::remove_all(machine::pci_sysfs_path());  // the scan cannot open the bus
  PciAccess pci;
  std::uint32_t cap = 0;
  EXPECT_EQ(find_pcie_capability(pci, key(0), &cap), -1);
  EXPECT_EQ(log_.count("Cannot open"), 2u) << "the handler's line and the caller's: " << log_.dump();
  // A failed read gives 0, which the caller cannot tell from a register that holds 0.
  EXPECT_EQ(pci_config_read(pci, key(0), 0, 4), 0u);
  pci_config_update(pci, key(0), kControlLow, 0xC0, 0x40, 1);  // logged, nothing else
  // Three failed calls with two lines each.
  EXPECT_EQ(log_.count("Cannot open"), 6u);

  // Puts the bus back, so the same object must now find the capability.
  machine::write_pci_tree(machine::load_machine());
  EXPECT_EQ(find_pcie_capability(pci, key(0), &cap), 0);
  EXPECT_EQ(cap, kCap);

  // The handler has to leave by throwing; coming back to this code fails the test.
  try {
    char format[] = "%s";
    // Longer than the 1024-byte message buffer, so 1023 characters and the terminator remain.
    std::string longer(3000, 'x');
    pci_error_handler(format, longer.c_str());
    ADD_FAILURE() << "the handler returned";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), std::string(1023, 'x')) << "cut at 1024 bytes with the terminator";
  }
}

class FlaggedSlotTest : public LedMachineTest {};

// Two ports get the same failed state, one entered with the flag and one without. If the flag were
// ignored, both would show the configured blink and blink.
TEST_F(FlaggedSlotTest, TheStandardValuesFlagUsesStandardValuesOnTheSameDevice) {
  // Configured values and patterns that differ from the standard ones.
  LedConfig config;
  config.add_led_bdf(static_cast<std::uint32_t>(key(0)));
  // apply_config shifts the domain by 24, which moves this bit to bit 40 of the slot key.
  config.add_led_domain(1u << 16);  // the flag bit of the domain word
  config.add_led_bdf(static_cast<std::uint32_t>(key(1)));
  config.add_led_domain(0);
  config.set_use_conf_addr(true);
  // On and off are swapped against the standard values, so a slot using the wrong table shows a
  // different register value.
  config.mutable_pwr_state()->insert({{LS_OFF, 0x01}, {LS_ON, 0x03}, {LS_BLINK, 0x02}});
  config.mutable_attn_state()->insert({{LS_OFF, 0x40}, {LS_ON, 0xC0}, {LS_BLINK, 0x80}});
  config.set_use_conf_pattern(true);
  LedPairState failure;
  failure.set_pwr(LS_BLINK);
  failure.set_attn(LS_BLINK);
  // The same pair goes under all five patterns, so whichever one is looked up in the configured
  // table gives blink and blink.
  for (int p = LP_NORMAL; p <= LP_HOTSPARE; ++p) (*config.mutable_pattern())[p] = failure;
  led_->apply_config(config);

  const std::uint64_t flagged = key(0) | kStandardValuesFlag;
  SlotLedInfo info;
  ASSERT_TRUE(led_->slot_info(flagged, &info));
  EXPECT_TRUE(info.std_values);
  EXPECT_TRUE(info.reg_loaded) << "the flagged key reaches 0000:40:01.0";
  EXPECT_EQ(info.pwr_reg, kControlHigh);
  EXPECT_EQ(info.attn_reg, kControlLow);
  LedTarget t = target(0, PDS_FAILED);
  // The flag is part of the map key; the plain key would not find this entry.
  t.slot_bdf = flagged;
  led_->update_pd_led(t);
  EXPECT_EQ(shown(0).slot_control, 0x0340) << "standard failure: power off, attention on";
  led_->update_pd_led(target(1, PDS_FAILED));
  // Power blink 0x02 and attention blink 0x80 make 0x0280.
  EXPECT_EQ(shown(1).slot_control, 0x0280) << "configured failure pattern and values";

  // Both keys lead to the same port, yet entering the plain one must not clear the flag on the
  // other.
  led_->query_led_reg(key(0), -1);  // the unflagged key is another entry
  ASSERT_TRUE(led_->slot_info(flagged, &info));
  EXPECT_TRUE(info.std_values);
  ASSERT_TRUE(led_->slot_info(key(0), &info));
  EXPECT_FALSE(info.std_values);
}

class SlotWithoutIndicatorsTest : public LedMachineTest {
  // One missing indicator is enough: led_supported needs both.
  void customise(machine::Machine& m) override { m.slots[2].attention_indicator = false; }
};

TEST_F(SlotWithoutIndicatorsTest, SlotsThatCannotShowAPatternAreSkippedWithAWarning) {
  // 0000:40:05.0: a function without a PCI Express capability.
  std::string plain(4096, '\0');
  // The first two bytes are the vendor id, low byte first. The zeros after them leave the function
  // without a capability list.
  plain[0] = static_cast<char>(0x86);
  plain[1] = static_cast<char>(0x80);
  sysroot_.write(machine::pci_sysfs_path() / "devices/0000:40:05.0/config", plain);
  LedConfig config = slots_config(3);
  config.add_led_bdf(0x400500);
  config.add_led_domain(0);
  // Sends normal to all slots during apply_config, which is how the port with unread registers
  // reaches the warning in set_slot_pattern.
  config.set_init_all_led(true);
  led_->apply_config(config);
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "Failed to query led reg of 00000:40:05.0")) << log_.dump();
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "BDF (00000:40:05.0) reg not loaded, skip set led state with normal"));
  SlotLedInfo info;
  ASSERT_TRUE(led_->slot_info(0x400500, &info));
  EXPECT_FALSE(info.reg_loaded);

  // Read after apply_config, so that writes made while applying do not count as a change.
  const std::uint16_t before = shown(2).slot_control;
  led_->update_pd_led(target(2, PDS_FAILED));
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "BDF (00000:40:01.2) led is not supported, skip update led state with failure"));
  EXPECT_EQ(shown(2).slot_control, before);

  LedTarget unknown = target(3, PDS_FAILED);  // slot 3 was never entered
  led_->update_pd_led(unknown);
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "BDF (00000:40:01.3) not found in map, skip update led state with failure"));
  EXPECT_EQ(shown(3).slot_control, 0x03C0);

  LedTarget no_slot = target(0, PDS_FAILED);
  // The bits above the low 32 are set to show that they play no part in recognising a missing
  // slot.
  no_slot.slot_bdf = 0x12FFFFFFFFull;  // low 32 bits all ones: no slot
  led_->update_pd_led(no_slot);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Set slot N/A LED (" + no_slot.device_path + ") to pattern failure"));
  EXPECT_EQ(shown(0).slot_control, 0x03C0) << "a drive without a slot drives nothing";
}

// Slot 0 holds a plain pattern and slot 1 a stepped one, so both ways of ending a pattern are
// exercised.
TEST_F(LedManagerTest, RemovingADriveShowsNormalAndForgetsItsPatternButNotItsSlot) {
  LedConfig config = slots_config(2);
  LedPatternStep on, off;
  on.set_type(LT_PWR);
  on.set_stat(LS_ON);
  on.set_ms(500);
  // The copy takes over type and duration; only the state differs, which gives a 500 ms on, 500 ms
  // off blink.
  off = on;
  off.set_stat(LS_OFF);
  auto& locate = (*config.mutable_special_pattern())[LP_LOCATE];
  *locate.add_pattern_steps() = on;
  *locate.add_pattern_steps() = off;
  led_->apply_config(config);
  led_->update_pd_led(target(0, PDS_FAILED));
  led_->locate_pd(target(1));
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "Set (00000:40:01.1) LED locate special pettern."));
  led_->remove_pd(target(1));
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "Unset (00000:40:01.1) LED locate special pettern."));
  led_->remove_pd(target(0));
  EXPECT_EQ(shown(0).slot_control, 0x03C0);
  // Starts at a value that is not expected, so the 0 checked below must come from the call.
  std::int32_t slot = 7;
  EXPECT_EQ(led_->get_slot_by_bdf(key(0), &slot), 0);
  EXPECT_EQ(slot, 0);
  log_.clear();
  led_->update_pd_led(target(1, PDS_ONLINE));  // slot 0 no longer recorded: not rewritten
  for (const auto& l : log_.lines()) EXPECT_EQ(l.text.find("Set (00000:40:01.0)"), std::string::npos) << l.text;
}

TEST_F(LedManagerTest, SlotCountOffsetAndNumbers) {
  LedConfig config;
  config.set_slot_id_offset(1);
  // Forty entries exceed the limit of 32. The ports do not exist, which shows that a slot is
  // entered and numbered even when its registers cannot be read.
  for (int i = 0; i < 40; ++i) config.add_led_bdf(0x500000u + static_cast<std::uint32_t>(i));  // no such ports
  led_->apply_config(config);
  std::int32_t slot = 0;
  EXPECT_EQ(led_->get_slot_by_bdf(0x500000, &slot), 0);
  EXPECT_EQ(slot, 1) << "index plus offset; a short domain list reads as domain 0";
  EXPECT_EQ(led_->get_slot_by_bdf(0x500000 + 31, &slot), 0);
  // The last accepted index is 31, and 31 plus offset 1 is 32.
  EXPECT_EQ(slot, 32);
  EXPECT_EQ(led_->get_slot_by_bdf(0x500000 + 32, &slot), -2);
  EXPECT_EQ(slot, -1);

  LedConfig four = slots_config(1);
  four.set_slot_id_offset(4);
  led_->apply_config(four);
  // The slot was numbered 4 by the configuration (index 0 plus offset 4).
  led_->query_led_reg(key(0), -1);
  EXPECT_EQ(led_->get_slot_by_bdf(key(0), &slot), 0);
  EXPECT_EQ(slot, 4) << "-1 keeps the number";
  led_->query_led_reg(key(3), -1);  // a drive's own query enters an unnumbered slot
  EXPECT_EQ(led_->get_slot_by_bdf(key(3), &slot), 0);
  EXPECT_EQ(slot, -1);
  // A slot without a number is driven like the others; only the log text changes to N/A.
  led_->update_pd_led(target(3, PDS_FAILED));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Set slot N/A LED (00000:40:01.3) to pattern failure"));
  EXPECT_EQ(shown(3).attention, "on");
}

// The checks for absent messages come before the first real command, because the log is not
// cleared in between.
TEST_F(LedManagerTest, EnableCommandRunsOnlyWhenGiven) {
  for (const char* none : {"", "null"}) {
    LedConfig config = slots_config(1);
    config.set_enabled_cmd(none);
    led_->apply_config(config);
  }
  EXPECT_FALSE(log_.contains("LED config enabled"));
  EXPECT_FALSE(log_.contains("Failed to enable LED"));
  EXPECT_EQ(log_.count("LED config set"), 2u);

  LedConfig config = slots_config(1);
  config.set_enabled_cmd("ipmitool raw 0x30 0xce 0x00");
  led_->apply_config(config);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "LED config enabled"));
  EXPECT_NE(bmc_log().find("netfn=0x30 cmd=0xce data=[00] ccode=0x00"), std::string::npos) << bmc_log();
  config.set_enabled_cmd("raw 6 1");  // the BMC does not know it
  led_->apply_config(config);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to enable LED. Command: raw 6 1"));
  // The failed command is only logged, and apply_config still goes on to set the held mark.
  EXPECT_TRUE(led_->config_held()) << "the configuration stays applied";
}

TEST_F(LedManagerTest, ConfigHeldFlagAndClearLeaveTheLeds) {
  EXPECT_FALSE(led_->config_held());
  led_->apply_config(slots_config(2));
  EXPECT_TRUE(led_->config_held());
  led_->update_pd_led(target(1, PDS_FAILED));
  led_->clear_config();
  EXPECT_FALSE(led_->config_held());
  EXPECT_TRUE(log_.contains(spdlog::level::info, "LED config cleared"));
  EXPECT_EQ(shown(1).attention, "on");
  led_->update_pd_led(target(0, PDS_REBUILD));
  EXPECT_EQ(shown(0).power, "on") << "slots stay usable";
}

TEST_F(LedManagerTest, ApplyingAConfigurationRefreshesTheRecordedLeds) {
  led_->apply_config(slots_config(2));
  led_->update_pd_led(target(1, PDS_FAILED));
  // Stands for an LED changed from outside between two configurations.
  poke("0000:40:01.1", kControlLow, 0xC0);
  LedConfig again = slots_config(2);
  again.set_init_all_led(true);  // every slot to normal, then the recorded patterns
  led_->apply_config(again);
  // Would fail if the step to normal came after the refresh of the recorded patterns.
  EXPECT_EQ(shown(1).attention, "on");
  EXPECT_EQ(shown(0).slot_control, 0x03C0);
}

TEST_F(LedManagerTest, DestructionReturnsEverySlotToNormal) {
  led_->apply_config(slots_config(3));
  led_->update_pd_led(target(0, PDS_FAILED));
  led_->update_pd_led(target(2, PDS_REBUILD));
  led_.reset();
  // Slot 1 never had a pattern recorded, so the loop covers known slots and not just recorded
  // ones.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(shown(i).slot_control, 0x03C0) << i;
}

// With normal configured as a blinking pattern no lighter is left to show
// it: the slots go back to the plain normal state.
TEST_F(LedManagerTest, DestructionRestoresTheSlotsWhenNormalIsASpecialPattern) {
  LedConfig config = slots_config(2);
  LedPatternStep on;
  on.set_type(LT_ATTN);
  on.set_stat(LS_ON);
  on.set_ms(500);
  LedPatternStep off = on;
  off.set_stat(LS_OFF);
  auto& normal = (*config.mutable_special_pattern())[LP_NORMAL];
  *normal.add_pattern_steps() = on;
  *normal.add_pattern_steps() = off;
  led_->apply_config(config);
  led_->update_pd_led(target(0, PDS_FAILED));
  led_->update_pd_led(target(1, PDS_REBUILD));
  // Makes sure the final check means something: the slot must not be showing normal already.
  ASSERT_NE(shown(0).slot_control, 0x03C0);
  led_.reset();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(shown(i).slot_control, 0x03C0) << i;
}

class BayVendorTest : public LedMachineTest {
 protected:
  void customise(machine::Machine& m) override { m.bmc.server_type = 0x30; }
  void SetUp() override {
    LedMachineTest::SetUp();
    forget_bay_server_type();
  }
};

// The target has both a known slot and a bus location, so the result shows which route the vendor
// selects.
TEST_F(BayVendorTest, DellDrivesGoThroughTheBmcEvenWithAKnownSlot) {
  LedConfig config = slots_config(4);
  config.set_vendor("Dell Inc.");
  led_->apply_config(config);
  led_->update_pd_led(target(1, PDS_FAILED));
  EXPECT_NE(bmc_log().find("bay 0 slot 1 state 0x0022"), std::string::npos) << bmc_log();
  // Reads both indicators as off although the drive failed, because the pattern went to the BMC.
  EXPECT_EQ(shown(1).slot_control, 0x03C0) << "no PCI write for a bay drive";
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Set dev N/A LED (00000:42:00.0) to pattern failure"));
  led_->locate_pd(target(2));
  EXPECT_NE(bmc_log().find("bay 0 slot 2 state 0x000a"), std::string::npos);
  led_->remove_pd(target(1));
  EXPECT_NE(bmc_log().find("bay 0 slot 1 state 0x0002"), std::string::npos);

  // Near misses in period and case must all take the slot route, since the vendor is compared
  // exactly.
  for (const char* other : {"Dell Inc", "DELL INC.", "dell inc."}) {
    SCOPED_TRACE(other);
    LedConfig slot_path = slots_config(4);
    slot_path.set_vendor(other);
    led_->apply_config(slot_path);
    led_->update_pd_led(target(3, PDS_FAILED));
    EXPECT_EQ(shown(3).attention, "on");
    // Turns attention off again, so that the next spelling has to light it itself.
    led_->update_pd_led(target(3, PDS_ONLINE));
  }
}

class ShippedConfigurationTest : public LedMachineTest {
  void customise(machine::Machine& m) override { m = machine::default_machine(8, 128ull << 20); }
};

// Runs the whole path from file selection through parsing to registers and BMC, with the
// configuration files the product ships.
TEST_F(ShippedConfigurationTest, TheShippedFilesDriveTheSimulatedMachine) {
  std::filesystem::copy(KALVO_LED_CONF_DIR, sysroot_.c("Program Files/Morvane/led_conf"),
                        std::filesystem::copy_options::recursive);
  LedConfig config;
  ASSERT_EQ(load_led_config(config), 0);
  led_->apply_config(config);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "LED config enabled")) << log_.dump();
  EXPECT_NE(bmc_log().find("netfn=0x30 cmd=0xce data=[00] ccode=0x00"), std::string::npos);
  EXPECT_FALSE(log_.contains(spdlog::level::warn, "")) << log_.dump();
  for (int i = 0; i < 8; ++i) {
    std::int32_t slot = -1;
    EXPECT_EQ(led_->get_slot_by_bdf(key(i), &slot), 0);
    // The slot number equals the index, which holds only while the shipped slot list follows the
    // machine's port order and adds no offset.
    EXPECT_EQ(slot, i);
  }
  led_->update_pd_led(target(3, PDS_FAILED));
  EXPECT_EQ(shown(3).attention, "on");
  led_->locate_pd(target(5));
  // This message comes from the special-pattern path, so the shipped files must define locate as a
  // stepped pattern.
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "Set (00000:40:01.5) LED locate special pettern."));
  EXPECT_TRUE(led_->lighter_running());
}

TEST(LedManagerSingleton, OneManagerUntilTheProcessCleanerRuns) {
  kalvo::testing::TempSysroot root;
  std::weak_ptr<KalvoLedManager> first;
  {
    ProcessGlobals globals;
    // Declared after globals and therefore released before it. The cleaner then drops the last
    // reference, which lets the weak pointer expire.
    auto a = get_led_manager();
    EXPECT_EQ(a, get_led_manager());
    first = a;
  }
  EXPECT_TRUE(first.expired()) << "the cleaner released the manager";
  // A second cleaner checks that the singleton can be made again after a reset.
  ProcessGlobals globals;
  EXPECT_NE(get_led_manager(), nullptr);
}

}  // namespace
}  // namespace kalvo
