// The texts of drive and drive-group states with their progress, and of byte
// sizes, as every list and describe shows them.
#pragma once

#include <cstdint>
#include <string>

#include "kalvoapi/kalvoapi.pb.h"

namespace kalvoctl::kvoutput {

// The part of an enum value's name after its first "_" (PDS_UNCONFIGURED_GOOD
// gives UNCONFIGURED_GOOD); a number without a name is written in decimal.
std::string TransformState(const std::string& enum_name);
std::string PhysicalDriveStateText(int state);
std::string DriveGroupStateText(int state);

struct StateTexts {
  std::string state;
  std::string progress;  // "12.50%" or empty
  std::string status;    // "in-progress", "pending", "failed" or empty
};

StateTexts GetPDAState(const ::kvapi::PhysicalDriveAbstract& pd);
StateTexts GetPDIState(const ::kvapi::PhysicalDriveInfo& pd);
StateTexts GetDGAState(const ::kvapi::DriveGroupAbstract& dg);
StateTexts GetDGIState(const ::kvapi::DriveGroupInfo& dg);

// The state as a cell shows it: "STATE (PROGRESS STATUS)" while there is a
// progress, else the state alone.
std::string StateWithProgress(const std::string& state, const std::string& progress, const std::string& status);
std::string StateWithProgress(const StateTexts& texts);

// cur / end as a percentage with two decimals; "0.00%" when end is 0.
std::string ProgressText(std::uint64_t cur, std::uint64_t end);

enum class SizeUnits { kSI, kIEC };
// "999 B", "1000 kB", "1.5 TB", "1.4 TiB".
std::string SizeText(std::uint64_t bytes, SizeUnits units = SizeUnits::kSI);

}  // namespace kalvoctl::kvoutput
