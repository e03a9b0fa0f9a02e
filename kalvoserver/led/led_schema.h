// The management-API schema types, enum texts and text helpers that LED control
// uses, under the short names the code of this folder writes.
#pragma once

#include "common/enum_text.h"
#include "common/helpers.h"
#include "kalvoapi/kalvoapi.pb.h"

namespace kalvo {

using kvapi::LedConfig;
using kvapi::LedPairState;
using kvapi::LedPattern;
using kvapi::LedPatternStep;
using kvapi::LedPatternSteps;
using kvapi::LedState;
using kvapi::LedType;
using kvapi::PhysicalDriveState;

using kvapi::PDS_UNKNOWN;
using kvapi::PDS_ONLINE;
using kvapi::PDS_HOTSPARE;
using kvapi::PDS_FAILED;
using kvapi::PDS_OFFLINE;
using kvapi::PDS_REBUILD;
using kvapi::PDS_MISSING;
using kvapi::PDS_UNCONFIGURED_GOOD;
using kvapi::PDS_UNCONFIGURED_BAD;
using kvapi::LT_PWR;
using kvapi::LT_ATTN;
using kvapi::LT_UNKNOWN;
using kvapi::LS_OFF;
using kvapi::LS_ON;
using kvapi::LS_BLINK;
using kvapi::LP_NORMAL;
using kvapi::LP_FAILURE;
using kvapi::LP_REBUILD;
using kvapi::LP_LOCATE;
using kvapi::LP_HOTSPARE;
using kvapi::LP_NONE;

}  // namespace kalvo
