// The RAID modes a drive group is made with, under the words the create
// commands take and offer, in the order they are offered.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kalvoapi/kalvoapi.pb.h"

namespace kalvoctl::subcmd {

inline const std::vector<std::pair<std::string, ::kvapi::DriveGroupMode>>& RaidModes() {
  static const std::vector<std::pair<std::string, ::kvapi::DriveGroupMode>> modes = {
      {"RAID0", ::kvapi::DGM_RAID0}, {"RAID1", ::kvapi::DGM_RAID1}, {"RAID10", ::kvapi::DGM_RAID10},
      {"RAID5", ::kvapi::DGM_RAID5}, {"RAID6", ::kvapi::DGM_RAID6}};
  return modes;
}

}  // namespace kalvoctl::subcmd
