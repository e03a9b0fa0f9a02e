// The management-API schema types and enum texts that LED control uses, until
// the generated schema (kalvoserver/common/kalvoapi) and the common enum texts
// are there. This header is the one seam: the records below mirror the
// generated protocol-buffers classes (same field names, numbers and accessor
// names: vendor(), set_vendor(), led_bdf_size(), mutable_pwr_state(), ...), so
// switching means replacing the definitions in namespace led_schema with
// aliases of kvapi::LedConfig, kvapi::LedPattern, ... and the text functions
// with the common ones; the code of this folder reaches them only through the
// using-declarations at the end.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kalvo {
namespace led_schema {

// ---- enums (numbers as in the schema) ----------------------------------------

enum PhysicalDriveState : int {
  PDS_UNKNOWN = 0,
  PDS_ONLINE = 1,
  PDS_HOTSPARE = 2,
  PDS_FAILED = 3,
  PDS_OFFLINE = 4,
  PDS_REBUILD = 5,
  PDS_MISSING = 6,
  PDS_UNCONFIGURED_GOOD = 7,
  PDS_UNCONFIGURED_BAD = 8,
};

enum LedType : int { LT_PWR = 0, LT_ATTN = 1, LT_UNKNOWN = 2 };

enum LedState : int { LS_OFF = 0, LS_ON = 1, LS_BLINK = 2 };

enum LedPattern : int {
  LP_NORMAL = 0,
  LP_FAILURE = 1,
  LP_REBUILD = 2,
  LP_LOCATE = 3,
  LP_HOTSPARE = 4,
  LP_NONE = 5,
};

// ---- records -------------------------------------------------------------------

class LedPairState {  // pwr = 1, attn = 2
 public:
  LedState pwr() const { return pwr_; }
  LedState attn() const { return attn_; }
  void set_pwr(LedState v) { pwr_ = v; }
  void set_attn(LedState v) { attn_ = v; }

 private:
  LedState pwr_ = LS_OFF;
  LedState attn_ = LS_OFF;
};

class LedPatternStep {  // type = 1, stat = 2, ms = 3
 public:
  LedType type() const { return type_; }
  LedState stat() const { return stat_; }
  std::uint32_t ms() const { return ms_; }
  void set_type(LedType v) { type_ = v; }
  void set_stat(LedState v) { stat_ = v; }
  void set_ms(std::uint32_t v) { ms_ = v; }

 private:
  LedType type_ = LT_PWR;
  LedState stat_ = LS_OFF;
  std::uint32_t ms_ = 0;
};

class LedPatternSteps {  // pattern_steps = 1
 public:
  const std::vector<LedPatternStep>& pattern_steps() const { return steps_; }
  int pattern_steps_size() const { return static_cast<int>(steps_.size()); }
  const LedPatternStep& pattern_steps(int i) const { return steps_.at(static_cast<std::size_t>(i)); }
  LedPatternStep* add_pattern_steps() { return &steps_.emplace_back(); }

 private:
  std::vector<LedPatternStep> steps_;
};

class LedReg {  // addr = 1, mask = 2; carried, not used by LED control
 public:
  std::uint32_t addr() const { return addr_; }
  std::uint32_t mask() const { return mask_; }
  void set_addr(std::uint32_t v) { addr_ = v; }
  void set_mask(std::uint32_t v) { mask_ = v; }

 private:
  std::uint32_t addr_ = 0, mask_ = 0;
};

class LedConfig {
 public:
  using StateMap = std::map<std::int32_t, std::uint32_t>;
  using PatternMap = std::map<std::int32_t, LedPairState>;
  using SpecialMap = std::map<std::int32_t, LedPatternSteps>;

  bool auto_import() const { return auto_import_; }                      // 1
  void set_auto_import(bool v) { auto_import_ = v; }
  const std::string& vendor() const { return vendor_; }                   // 2
  void set_vendor(std::string v) { vendor_ = std::move(v); }
  const std::string& product() const { return product_; }                 // 3
  void set_product(std::string v) { product_ = std::move(v); }
  const std::string& enabled_cmd() const { return enabled_cmd_; }         // 4
  void set_enabled_cmd(std::string v) { enabled_cmd_ = std::move(v); }
  bool init_all_led() const { return init_all_led_; }                     // 5
  void set_init_all_led(bool v) { init_all_led_ = v; }
  const std::vector<std::uint32_t>& led_bdf() const { return led_bdf_; }  // 6
  int led_bdf_size() const { return static_cast<int>(led_bdf_.size()); }
  std::uint32_t led_bdf(int i) const { return led_bdf_.at(static_cast<std::size_t>(i)); }
  void add_led_bdf(std::uint32_t v) { led_bdf_.push_back(v); }
  const LedReg& pwr_reg() const { return pwr_reg_; }                      // 7
  LedReg* mutable_pwr_reg() { return &pwr_reg_; }
  const LedReg& attn_reg() const { return attn_reg_; }                    // 8
  LedReg* mutable_attn_reg() { return &attn_reg_; }
  const StateMap& pwr_state() const { return pwr_state_; }                // 9
  StateMap* mutable_pwr_state() { return &pwr_state_; }
  const StateMap& attn_state() const { return attn_state_; }              // 10
  StateMap* mutable_attn_state() { return &attn_state_; }
  std::uint32_t slot_id_offset() const { return slot_id_offset_; }        // 11
  void set_slot_id_offset(std::uint32_t v) { slot_id_offset_ = v; }
  bool use_conf_addr() const { return use_conf_addr_; }                   // 12
  void set_use_conf_addr(bool v) { use_conf_addr_ = v; }
  const PatternMap& pattern() const { return pattern_; }                  // 13
  PatternMap* mutable_pattern() { return &pattern_; }
  bool use_conf_pattern() const { return use_conf_pattern_; }             // 14
  void set_use_conf_pattern(bool v) { use_conf_pattern_ = v; }
  const std::vector<std::uint32_t>& led_domain() const { return led_domain_; }  // 15
  int led_domain_size() const { return static_cast<int>(led_domain_.size()); }
  std::uint32_t led_domain(int i) const { return led_domain_.at(static_cast<std::size_t>(i)); }
  void add_led_domain(std::uint32_t v) { led_domain_.push_back(v); }
  const SpecialMap& special_pattern() const { return special_pattern_; }  // 16
  SpecialMap* mutable_special_pattern() { return &special_pattern_; }
  const std::string& reset_pattern_before_set() const { return reset_pattern_; }  // 19
  void set_reset_pattern_before_set(std::string v) { reset_pattern_ = std::move(v); }

 private:
  bool auto_import_ = false;
  std::string vendor_, product_, enabled_cmd_;
  bool init_all_led_ = false;
  std::vector<std::uint32_t> led_bdf_;
  LedReg pwr_reg_, attn_reg_;
  StateMap pwr_state_, attn_state_;
  std::uint32_t slot_id_offset_ = 0;
  bool use_conf_addr_ = false;
  PatternMap pattern_;
  bool use_conf_pattern_ = false;
  std::vector<std::uint32_t> led_domain_;
  SpecialMap special_pattern_;
  std::string reset_pattern_;
};

// ---- enum texts and parsers (the common enum-text helpers) -------------------

std::string led_pattern_text(LedPattern pattern);  // "normal" ... "hotspare", else "unknown"
std::string led_state_text(LedState state);        // "OFF", "ON", "BLINK", else "UNKNOWN"
std::string led_type_text(LedType type);           // "PWR", "ATTN", else "UNKNOWN"
LedPattern led_pattern_from_text(std::string_view text);  // any case; else LP_NORMAL
LedState led_state_from_text(std::string_view text);      // on/ON/On, blink/BLINK/Blink; else LS_OFF
LedType led_type_from_text(std::string_view text);        // pwr, attn in any case; else LT_UNKNOWN

// The pieces of `text` between runs of delimiter characters, empty pieces
// dropped; a text without any piece gives the whole text as the only element.
std::vector<std::string> split_string(std::string_view text, std::string_view delimiters);

}  // namespace led_schema

using led_schema::LedConfig;
using led_schema::LedPairState;
using led_schema::LedPattern;
using led_schema::LedPatternStep;
using led_schema::LedPatternSteps;
using led_schema::LedState;
using led_schema::LedType;
using led_schema::PhysicalDriveState;

using led_schema::PDS_UNKNOWN;
using led_schema::PDS_ONLINE;
using led_schema::PDS_HOTSPARE;
using led_schema::PDS_FAILED;
using led_schema::PDS_OFFLINE;
using led_schema::PDS_REBUILD;
using led_schema::PDS_MISSING;
using led_schema::PDS_UNCONFIGURED_GOOD;
using led_schema::PDS_UNCONFIGURED_BAD;
using led_schema::LT_PWR;
using led_schema::LT_ATTN;
using led_schema::LT_UNKNOWN;
using led_schema::LS_OFF;
using led_schema::LS_ON;
using led_schema::LS_BLINK;
using led_schema::LP_NORMAL;
using led_schema::LP_FAILURE;
using led_schema::LP_REBUILD;
using led_schema::LP_LOCATE;
using led_schema::LP_HOTSPARE;
using led_schema::LP_NONE;

using led_schema::led_pattern_text;
using led_schema::led_state_text;
using led_schema::led_type_text;
using led_schema::led_pattern_from_text;
using led_schema::led_state_from_text;
using led_schema::led_type_from_text;
using led_schema::split_string;

}  // namespace kalvo
