/*
 * Turns drive and drive-group messages into display texts. The message types of each kind are
 * copied into one plain struct, so PdState and DgState hold the rules once for both. State,
 * progress and status come back apart, and StateWithProgress joins them into one cell. SizeText
 * works independently of these and formats byte counts.
 */
#include "internal/kvoutput/states.h"

#include <cmath>

#include <fmt/format.h>

namespace kalvoctl::kvoutput {

namespace {

// Filled by position in GetPDAState and GetPDIState, so the field order must match there; swapping
// the two group ids would still compile.
struct PdFields {
  int state;
  int dg_state;
  std::uint64_t rebuild_cur_pos, rebuild_end_pos;
  std::int32_t dg_id, rebuilding_dg_id;
};

StateTexts PdState(const PdFields& pd) {
  StateTexts texts{PhysicalDriveStateText(pd.state), {}, {}};
  // Outside a rebuild, progress and status stay empty, and StateWithProgress then shows the state
  // alone.
  if (pd.state != kvapi::PDS_REBUILD) return texts;
  texts.progress = ProgressText(pd.rebuild_cur_pos, pd.rebuild_end_pos);
  switch (pd.dg_state) {
    case kvapi::DGS_RECOVERY:
      // With rebuilding_dg_id 2, a drive of group 2 is "in-progress" and a drive of group 3 is
      // "pending".
      texts.status = pd.dg_id == pd.rebuilding_dg_id ? "in-progress" : "pending";
      break;
    case kvapi::DGS_FAILED:
    case kvapi::DGS_RESCUE: texts.status = "failed"; break;
    case kvapi::DGS_RESYNC: texts.status = "pending"; break;
    default: texts.status = "in-progress";
  }
  return texts;
}

struct DgFields {
  int state;
  std::uint64_t sync_cur_pos, sync_end_pos;
  std::int32_t dg_id, rebuilding_dg_id;
  bool cc_running, cc_error;
};

StateTexts DgState(const DgFields& dg) {
  StateTexts texts{DriveGroupStateText(dg.state), {}, {}};
  // The suffix follows the state without a blank: "(cc)" for cc_running, "(!)" for cc_error,
  // "(cc!)" for both.
  if (dg.cc_running || dg.cc_error)
    texts.state += std::string("(") + (dg.cc_running ? "cc" : "") + (dg.cc_error ? "!" : "") + ")";
  const std::string status = dg.dg_id == dg.rebuilding_dg_id ? "in-progress" : "pending";
  if (dg.state == kvapi::DGS_RECOVERY) {
    texts.status = status;
  } else if (dg.state == kvapi::DGS_INIT || dg.state == kvapi::DGS_RESYNC) {
    texts.progress = ProgressText(dg.sync_cur_pos, dg.sync_end_pos);
    texts.status = status;
  }
  return texts;
}

}  // namespace

std::string TransformState(const std::string& enum_name) {
  auto underscore = enum_name.find('_');
  return underscore == std::string::npos ? enum_name : enum_name.substr(underscore + 1);
}

std::string PhysicalDriveStateText(int state) {
  // A number outside the enum has no name, and Name would give an empty text for it.
  if (!kvapi::PhysicalDriveState_IsValid(state)) return std::to_string(state);
  return TransformState(kvapi::PhysicalDriveState_Name(state));
}

std::string DriveGroupStateText(int state) {
  if (!kvapi::DriveGroupState_IsValid(state)) return std::to_string(state);
  return TransformState(kvapi::DriveGroupState_Name(state));
}

StateTexts GetPDAState(const kvapi::PhysicalDriveAbstract& pd) {
  return PdState({pd.state(), pd.dg_state(), pd.rebuild_cur_pos(), pd.rebuild_end_pos(), pd.dg_id(),
                  pd.rebuilding_dg_id()});
}

StateTexts GetPDIState(const kvapi::PhysicalDriveInfo& pd) {
  return PdState({pd.state(), pd.dg_state(), pd.rebuild_cur_pos(), pd.rebuild_end_pos(), pd.dg_id(),
                  pd.rebuilding_dg_id()});
}

StateTexts GetDGAState(const kvapi::DriveGroupAbstract& dg) {
  return DgState({dg.state(), dg.sync_cur_pos(), dg.sync_end_pos(), dg.dg_id(), dg.rebuilding_dg_id(),
                  dg.cc_running(), dg.cc_error()});
}

StateTexts GetDGIState(const kvapi::DriveGroupInfo& dg) {
  return DgState({dg.state(), dg.sync_cur_pos(), dg.sync_end_pos(), dg.dg_id(), dg.rebuilding_dg_id(),
                  dg.cc_running(), dg.cc_error()});
}

std::string StateWithProgress(const std::string& state, const std::string& progress, const std::string& status) {
  return progress.empty() ? state : state + " (" + progress + " " + status + ")";
}

std::string StateWithProgress(const StateTexts& texts) {
  return StateWithProgress(texts.state, texts.progress, texts.status);
}

// Both operands become doubles before the division, since an integer division would give 0 for any
// cur below end; 1 of 8 gives "12.50%".
std::string ProgressText(std::uint64_t cur, std::uint64_t end) {
  // A group whose end is not known yet has made no progress (never "NaN%").
  double percent = end == 0 ? 0.0 : static_cast<double>(cur) / static_cast<double>(end) * 100.0;
  return fmt::format("{:.2f}%", percent);
}

std::string SizeText(std::uint64_t bytes, SizeUnits units) {
  static const char* const kSI[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  static const char* const kIEC[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  // Handled early because the one-decimal format below would write "5.0 B".
  if (bytes < 10) return std::to_string(bytes) + " B";
  const std::uint64_t base = units == SizeUnits::kSI ? 1000 : 1024;
  // The exponent by integer comparison: a floating-point logarithm puts
  // 999,999,999,999,999 one unit too high.
  int exponent = 0;
  std::uint64_t scale = 1;
  // The cap of 6 keeps the index inside the unit arrays and scale within 64 bits. For 1,500,000
  // bytes in SI units the loop stops at scale 1,000,000 and exponent 2, which gives "1.5 MB".
  while (exponent < 6 && bytes / scale >= base) {
    scale *= base;
    ++exponent;
  }
  // Rounding to tenths comes before the choice of format, so 9,960,000 bytes become 10.0 and print
  // as "10 MB". The unit is already fixed by then: 999,999 bytes print as "1000 kB".
  double value = std::floor(static_cast<double>(bytes) / static_cast<double>(scale) * 10 + 0.5) / 10;
  const char* unit = units == SizeUnits::kSI ? kSI[exponent] : kIEC[exponent];
  return value < 10 ? fmt::format("{:.1f} {}", value, unit) : fmt::format("{:.0f} {}", value, unit);
}

}  // namespace kalvoctl::kvoutput
