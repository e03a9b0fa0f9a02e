// What every test of the drive code sets up on its fresh system root: the
// configuration folder, the process globals (with the event store) and the
// service's host copy of the IPCPage; and what it reads back of the events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/event_db.h"
#include "common/process_globals.h"
#include "gpu/ipc_page.h"
#include "sysroot.h"

namespace kalvo::testing {

// A base for fixtures beside their system-root base class: start in SetUp
// (after the machine is made), stop in TearDown.
class DriveServices {
 protected:
  void start_drive_services(const TempSysroot& root);
  void stop_drive_services();

  std::optional<ProcessGlobals> globals_;
  std::unique_ptr<IPCPage> page_;
};

// The stored events in order, and their codes.
std::vector<EventRow> stored_events();
std::vector<std::int32_t> stored_event_codes();

}  // namespace kalvo::testing
