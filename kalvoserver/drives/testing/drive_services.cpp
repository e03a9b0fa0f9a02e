/*
 * Creates the configuration folder before the process globals and the page, and reads events back
 * through the event database.
 */
#include "drives/testing/drive_services.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace kalvo::testing {

void DriveServices::start_drive_services(const TempSysroot& root) {
  std::filesystem::create_directories(root.c("Program Files/Morvane/conf"));
  globals_.emplace();
  page_ = std::make_unique<IPCPage>();
}

void DriveServices::stop_drive_services() { globals_.reset(); }

std::vector<EventRow> stored_events() {
  std::vector<EventRow> rows;
  auto db = get_event_db();
  if (!db) {
    // Marks the test as failed but still returns an empty list, so the caller carries on.
    ADD_FAILURE() << "no event store";
    return rows;
  }
  EXPECT_EQ(db->list_events(0, ~0ull, 0, rows), 0);
  return rows;
}

std::vector<std::int32_t> stored_event_codes() {
  std::vector<std::int32_t> codes;
  for (const EventRow& r : stored_events()) codes.push_back(r.event_type);
  return codes;
}

}  // namespace kalvo::testing
