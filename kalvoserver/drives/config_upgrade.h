// Bringing a loaded configuration record up to date: the record layout (from
// config_ver 0-3 to 4) and the changes a newer service makes to the
// configurations of older ones.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kalvoapi/kalvoapi.pb.h"

namespace kalvo {

inline constexpr std::uint32_t kConfigVersion = 4;

// Runs the layout upgrade steps that apply to the record's config_ver (below
// 4); does not set config_ver. False when a step cannot be done: a VD id
// missing from a DG's sequence 0..count-1 (version 0), or a guid of pd_id_map
// without its pd_map record (version 2 and below). The record is then in an
// unspecified state and must be dropped.
bool upgrade_config_layout(kvapi::KalvoConfig& config);

// True when the device of a drive guid is present.
using DeviceFinder = std::function<bool(const std::string& guid)>;

// The device finder of the machine: the NVMe controllers of the product
// driver, then those of the inbox driver.
bool find_drive_device(const std::string& guid);

// The running-version upgrade from `stored_version` (the record's kalvo_ver):
// configurations of versions up to 1.2.2-65535 did not mark interrupted
// recoveries, so healthy redundant groups whose members are all present and
// sound are marked DGF_DIRTY (resynchronised at the next start) and running
// initialisations and resynchronisations start again. A member is looked up in
// pd_map_v3 by guid, in pd_map when that has none; false when neither has it.
bool upgrade_running_version(kvapi::KalvoConfig& config, std::uint64_t stored_version,
                             const DeviceFinder& device_found);

}  // namespace kalvo
