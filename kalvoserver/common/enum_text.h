// The texts under which the management-API enums appear in logs, API
// attributes and event messages, the parsers that read them back from LED files
// and API requests, and the state predicates the service shares. All are pure:
// no state, no locks, no failure. Any number is accepted, including numbers the
// schema does not name (a newer peer may send them).
#pragma once

#include <string>
#include <string_view>

#include "kalvoapi/kalvoapi.pb.h"

namespace kalvo {

// "RAID0", "RAID1", "RAID10", "RAID5", "RAID6"; otherwise "UNKNOWN".
std::string raid_mode_text(kvapi::DriveGroupMode mode);
// "offline", "optimal", "degraded", "partially degraded", "recovery", "failed",
// "init", "resync", "rescue"; otherwise "unknown".
std::string dg_state_text(kvapi::DriveGroupState state);
// "online", "hotspare", "failed", "offline", "rebuild", "missing",
// "unconfigured good", "unconfigured bad"; otherwise "unknown".
std::string pd_state_text(kvapi::PhysicalDriveState state);
// "NVME_PCI", "NVME_FABRIC", "SCSI", "FAKE", "GENERIC_BLK", "NVME_FABRIC_NS";
// otherwise "UNKNOWN".
std::string pd_type_text(kvapi::PhysicalDriveType type);
// "low" (1), "normal" (4), "high" (16); otherwise "(null)".
std::string rebuild_speed_text(kvapi::RebuildSpeed speed);
// "normal", "failure", "rebuild", "locate", "hotspare"; otherwise (LP_NONE
// too) "unknown".
std::string led_pattern_text(kvapi::LedPattern pattern);
// "OFF", "ON", "BLINK"; otherwise "UNKNOWN".
std::string led_state_text(kvapi::LedState state);
// "PWR", "ATTN"; otherwise "UNKNOWN".
std::string led_type_text(kvapi::LedType type);

// Exactly "info", "warning", "error", "critical" or "fatal"; anything else
// EVS_INFO.
kvapi::EventSeverity severity_from_text(std::string_view text);
// "normal", "failure", "rebuild", "locate", "hotspare" in any ASCII case;
// anything else LP_NORMAL.
kvapi::LedPattern led_pattern_from_text(std::string_view text);
// Exactly "on", "ON" or "On" give LS_ON, "blink", "BLINK" or "Blink" LS_BLINK;
// anything else (other mixes of case too) LS_OFF.
kvapi::LedState led_state_from_text(std::string_view text);
// "PWR", "ATTN" in any ASCII case; anything else LT_UNKNOWN.
kvapi::LedType led_type_from_text(std::string_view text);
// The whole text, lower-cased, is "offline", "online", "bad" or "good";
// anything else PDM_UNKNOWN.
kvapi::PhysicalDriveMarker pd_marker_from_text(std::string_view text);

// True for the states in which a drive group serves I/O: optimal, degraded,
// partially degraded, recovery, init, resync and rescue.
bool dg_state_is_active(kvapi::DriveGroupState state);
// True for PDS_ONLINE and PDS_REBUILD.
bool pd_is_online_or_rebuild(kvapi::PhysicalDriveState state);
// True for PDS_ONLINE, PDS_HOTSPARE, PDS_REBUILD and PDS_UNCONFIGURED_GOOD.
bool pd_state_is_healthy(kvapi::PhysicalDriveState state);

}  // namespace kalvo
