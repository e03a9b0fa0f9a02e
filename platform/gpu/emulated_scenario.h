// What the emulated GPU's kernels are told to report, kept in the machine's
// state.json under "gpu_scenario" so that kalvo-sim and tests can script it
// while the service runs. Only what the simulated hardware cannot produce by
// itself is scripted; the data path and its background operations are real.
//   "failed_pds", "missing_pds": PD instances the kernels report failed or
//                    missing (while they are members of an active DG);
//   "dma_errors": {"<instance>": count} the kernels report for a launch;
//   "hung_warp": {"grid": 1 or 2, "block": b, "warp": w}, a warp that stops
//                    clearing its heartbeat slot;
//   "assert": text, an assertion the kernels hit once (taken when hit).
// The host build of the device code reads it through gpu/host_kernel.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gpu/host_kernel.h"

namespace kalvo::platform::gpu::emu {

using HungWarp = WarpId;
using Scenario = DeviceFacts;

// The scenario as last read; state.json is read again at most every 100 ms
// (a change made by this process through the calls below is seen at once).
Scenario current_scenario();
// Takes the waiting assertion text, or none.
std::optional<std::string> take_assertion();

// Tools and tests: edits the "gpu_scenario" object (created empty when
// absent); the next read sees the change.
void change_scenario(const std::function<void(nlohmann::json&)>& change);
nlohmann::json scenario_json();

}  // namespace kalvo::platform::gpu::emu
