/*
 * Checks how step lists become eight phases, how the lighter thread plays them on several slots,
 * and how that thread ends with the manager. The lighter runs on its own, so the tests follow it
 * through the debug lines that set_led_state logs, waiting for enough of them before they judge.
 * Most tests that run it set the time scale to 0, which makes its phases follow each other without
 * delay. The teardown tests build their own machine, because they decide themselves when the
 * globals go or the process exits.
 */
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "device/nvme_identity.h"
#include "led/bdf.h"
#include "led_test_machine.h"

namespace kalvo {
namespace {

using kalvo::testing::LedMachineTest;
using Phase = std::pair<LedType, LedState>;
using Step = std::tuple<LedType, LedState, std::int64_t>;

// A duration of -250 is stored as 0xFFFFFF06; the expansion casts it back to -250, gets -2 phases
// and adds none.
LedPatternSteps steps_of(const std::vector<Step>& steps) {
  LedPatternSteps out;
  for (const auto& [type, state, ms] : steps) {
    LedPatternStep* s = out.add_pattern_steps();
    s->set_type(type);
    s->set_stat(state);
    s->set_ms(static_cast<std::uint32_t>(ms));  // negative durations arrive as their 32-bit form
  }
  return out;
}

class SpecialPatternTest : public LedMachineTest {
 protected:
  void TearDown() override {
    // The manager goes first, while sleeps are still free; then the process-wide scale is put back
    // for later tests.
    LedMachineTest::TearDown();
    platform::set_time_scale(1);
  }
  // Waits (at most ten seconds) until `done` holds for the log.
  bool wait_for(const std::function<bool()>& done) {
    // Real time, which the time scale does not touch.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // The (power, attention) texts the lighter wrote to a slot, in order.
  std::vector<std::string> writes_to(int slot) {
    // set_led_state logs this line before it writes the registers, so a line here may be slightly
    // ahead of the tree.
    const std::string prefix = "Set (" + bdf_key_text(key(slot)) + ") LED state with ";
    std::vector<std::string> out;
    for (const auto& l : log_.lines())
      if (l.text.rfind(prefix, 0) == 0) out.push_back(l.text.substr(prefix.size()));
    return out;
  }
};

TEST_F(SpecialPatternTest, StepsExpandIntoEightPhases) {
  const Phase on{LT_PWR, LS_ON}, off{LT_PWR, LS_OFF}, blink{LT_ATTN, LS_BLINK}, aoff{LT_ATTN, LS_OFF};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Phase> phases;  // empty: no expansion
  };
  // Each step gives ms / 125 phases, rounded down, and a short list repeats from its start. In
  // "three and three", 375 / 125 = 3 phases per step make six, and phases 6 and 7 copy phases 0
  // and 1.
  const Case cases[] = {
      {"half and half", {{LT_PWR, LS_ON, 250}, {LT_PWR, LS_OFF, 250}}, {on, on, off, off, on, on, off, off}},
      {"three and three", {{LT_ATTN, LS_BLINK, 375}, {LT_ATTN, LS_OFF, 375}},
       {blink, blink, blink, aoff, aoff, aoff, blink, blink}},
      {"one second", {{LT_PWR, LS_ON, 1000}}, {on, on, on, on, on, on, on, on}},
      {"exactly one second, no repeat", {{LT_PWR, LS_ON, 500}, {LT_PWR, LS_OFF, 500}},
       {on, on, on, on, off, off, off, off}},
      {"half a second twice", {{LT_PWR, LS_ON, 250}, {LT_ATTN, LS_BLINK, 250}},
       {on, on, blink, blink, on, on, blink, blink}},
      {"longer than a second is cut at eight", {{LT_PWR, LS_ON, 750}, {LT_PWR, LS_OFF, 750}},
       {on, on, on, on, on, on, off, off}},
      {"an enormous step stays eight phases", {{LT_PWR, LS_ON, 0x7FFFFFFF}}, {on, on, on, on, on, on, on, on}},
      {"a negative step counts zero", {{LT_PWR, LS_ON, -250}, {LT_PWR, LS_OFF, 125}},
       {off, off, off, off, off, off, off, off}},
      {"steps shorter than a phase give none", {{LT_PWR, LS_ON, 0}, {LT_PWR, LS_OFF, 100}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedConfig config;
    (*config.mutable_special_pattern())[LP_REBUILD] = steps_of(c.steps);
    // The cases share one manager and one pattern, so each expansion replaces the last, and the
    // final case must also erase what the case before it left.
    led_->expand_special_patterns(config);
    EXPECT_EQ(led_->expanded_phases(LP_REBUILD), c.phases);
  }
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "rebuild-7: PWR->ON")) << log_.dump();
}

TEST_F(SpecialPatternTest, ExpansionKeepsPatternsTheNewRecordDoesNotName) {
  LedConfig first;
  (*first.mutable_special_pattern())[LP_LOCATE] = steps_of({{LT_PWR, LS_ON, 1000}});
  led_->apply_config(first);
  LedConfig second;
  (*second.mutable_special_pattern())[LP_HOTSPARE] = steps_of({{LT_ATTN, LS_ON, 1000}});
  led_->apply_config(second);
  EXPECT_EQ(led_->expanded_phases(LP_LOCATE).size(), 8u);
  EXPECT_EQ(led_->expanded_phases(LP_HOTSPARE).size(), 8u);
  ASSERT_TRUE(wait_for([&] { return log_.contains("LED lighter thread: started"); }));
  EXPECT_EQ(log_.count("LED lighter thread: started"), 1u) << "one thread, started once";
  EXPECT_TRUE(led_->lighter_running());
}

TEST_F(SpecialPatternTest, TheLighterStepsEveryActiveSlotInTheSamePhase) {
  platform::set_time_scale(0);  // the 125 ms sleeps cost nothing
  LedConfig config = slots_config(3);
  // Attention on for half a second, then the power indicator blinks.
  (*config.mutable_special_pattern())[LP_LOCATE] =
      steps_of({{LT_ATTN, LS_ON, 500}, {LT_PWR, LS_BLINK, 500}});
  led_->apply_config(config);
  ASSERT_TRUE(wait_for([&] { return log_.contains("LED lighter thread: started"); }));
  led_->locate_pd(target(0));
  ASSERT_TRUE(wait_for([&] { return writes_to(0).size() >= 4; }));
  led_->locate_pd(target(1));  // joins later, at the common phase
  log_.clear();
  ASSERT_TRUE(wait_for([&] { return writes_to(0).size() >= 24 && writes_to(1).size() >= 24; })) << log_.dump();

  // Each pass writes slot 0 then slot 1 with the same phase; the phases run
  // through the expansion in order.
  std::vector<std::string> passes;
  std::string pending;
  const std::string slot0 = "Set (" + bdf_key_text(key(0)) + ") LED state with ";
  const std::string slot1 = "Set (" + bdf_key_text(key(1)) + ") LED state with ";
  for (const auto& l : log_.lines()) {
    if (l.text.rfind(slot0, 0) == 0) pending = l.text.substr(slot0.size());
    // If the log was cleared between the two writes of a pass, slot 1's line comes first with
    // nothing pending and is skipped.
    if (l.text.rfind(slot1, 0) == 0 && !pending.empty()) {
      EXPECT_EQ(l.text.substr(slot1.size()), pending);
      passes.push_back(pending);
      pending.clear();
    }
  }
  // Also keeps std::equal below from reading past the end of passes, as it compares up to eight of
  // them.
  ASSERT_GE(passes.size(), 16u);
  const std::vector<std::string> cycle = {"OFF ON", "OFF ON", "OFF ON", "OFF ON",
                                          "BLINK OFF", "BLINK OFF", "BLINK OFF", "BLINK OFF"};
  // Recording may begin at any phase, so this looks for the first tail of the cycle that matches
  // the first passes. A start of 2 means two "OFF ON" passes, then four "BLINK OFF".
  std::size_t start = 0;
  while (start < 8 && !std::equal(cycle.begin() + start, cycle.end(), passes.begin())) ++start;
  ASSERT_LT(start, 8u) << "not a phase of the pattern: " << passes[0];
  for (std::size_t i = 0; i < passes.size(); ++i) EXPECT_EQ(passes[i], cycle[(start + i) % 8]) << i;
  const std::string power = shown(0).power;
  EXPECT_TRUE(power == "off" || power == "blink") << power;

  // A slot set to an ordinary pattern leaves the lighter before its states are written.
  led_->update_pd_led(target(0, PDS_FAILED));
  // update_pd_led has returned, so a later line for slot 0 could only come from a lighter that
  // still holds it; 16 writes to slot 1 give it two full cycles to show up.
  log_.clear();
  ASSERT_TRUE(wait_for([&] { return writes_to(1).size() >= 16; }));
  EXPECT_TRUE(writes_to(0).empty()) << writes_to(0)[0];
  // Power bits 9-8 are 11 (off) and attention bits 7-6 are 01 (on).
  EXPECT_EQ(shown(0).slot_control, 0x0340);
}

// The process cleaner releases the manager (joining the lighter thread, which
// is in the middle of writing) before the PCI access object it writes through.
TEST(LedTeardown, TheCleanerStopsTheLighterBeforeThePciHandleGoes) {
  kalvo::testing::TempSysroot root;
  machine::init_machine(machine::default_machine(2, 128ull << 20), false);
  platform::set_time_scale(0);
  // A weak pointer, so that the test itself does not keep the access object alive.
  std::weak_ptr<PciAccess> pci;
  {
    // Locals go in reverse order: led drops its reference before globals is destroyed and the
    // cleaner runs.
    ProcessGlobals globals;
    pci = get_pci_access();
    auto led = get_led_manager();
    LedConfig config;
    config.add_led_bdf(0x400100);
    (*config.mutable_special_pattern())[LP_LOCATE] = steps_of({{LT_PWR, LS_ON, 500}, {LT_PWR, LS_OFF, 500}});
    led->apply_config(config);
    led->locate_pd(LedTarget{0x400100, 0x410000, "drive0", PDS_ONLINE});
    EXPECT_TRUE(led->lighter_running());
  }
  EXPECT_TRUE(pci.expired());
  // The tree outlives the inner scope because root is declared outside it; 0x03C0 is both
  // indicators off.
  auto slots = machine::read_slot_indicators(machine::load_machine());
  EXPECT_EQ(slots[0].slot_control, 0x03C0) << "the manager's last writes went through the PCI handle";
  platform::set_time_scale(1);
}

// Without a process cleaner (a tool, a test) the exit handler stops the
// lighter thread before the logger and the libraries go.
TEST(LedTeardown, ExitWithARunningLighterAndNoCleanerEndsCleanly) {
  // This style runs the test again in a fresh process instead of only forking, which suits code
  // that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kalvo::testing::TempSysroot root;
  machine::init_machine(machine::default_machine(1, 128ull << 20), false);
  // The block runs in the child, so its time scale never reaches this process. std::exit does not
  // destroy locals, hence the explicit led.reset() before it.
  EXPECT_EXIT(
      {
        platform::set_time_scale(0);
        auto led = get_led_manager();
        LedConfig config;
        config.add_led_bdf(0x400100);
        (*config.mutable_special_pattern())[LP_LOCATE] = steps_of({{LT_PWR, LS_ON, 1000}});
        led->apply_config(config);
        led->locate_pd(LedTarget{0x400100, 0x410000, "drive0", PDS_ONLINE});
        led.reset();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kalvo
