// The event store: one SQLite connection to conf\event.db (table events_v2)
// and the event catalogue. A process-wide singleton made on first use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/event_catalogue.h"

struct sqlite3;

namespace kalvo {

// One stored event as list_events returns it.
struct EventRow {
  std::uint64_t id = 0;
  std::uint64_t epoch = 0;
  std::uint32_t severity = 0;
  std::uint32_t message_version = 0;
  std::int32_t event_type = 0;
  std::map<std::string, std::string> keys;
};

class KalvoEventDB {
 public:
  // Takes ownership of an open connection and a loaded catalogue.
  KalvoEventDB(sqlite3* db, EventCatalogue catalogue);
  // Closes the connection.
  ~KalvoEventDB();
  KalvoEventDB(const KalvoEventDB&) = delete;
  KalvoEventDB& operator=(const KalvoEventDB&) = delete;

  // Renders and logs the event's message and stores one row. 0; -2 when the
  // code has no catalogue entry (nothing is stored); or the negated SQLite code.
  int add_event(std::uint64_t code, const std::map<std::string, std::string>& keys);

  // Clears `out`, then appends every row with severity >= `severity` and epoch
  // in [start, end], in id order. 0 or the negated SQLite code (rows read before
  // a failure stay in `out`).
  int list_events(std::uint64_t start, std::uint64_t end, int severity, std::vector<EventRow>& out);

  // The number of rows, or the negated SQLite code.
  int count_events();

  // Deletes rows older than `epoch` (when > 0), then keeps the `entries` newest
  // (-1 or any negative: 1000; 0 deletes every row). `deleted`, when given,
  // gets the number of rows both cuts deleted (those of a cut that failed are
  // not counted).
  int purge_events(std::int64_t epoch, std::int32_t entries, std::uint64_t* deleted = nullptr);

  // The catalogue by event key, for the management API; never changes.
  const std::map<std::string, kvapi::EventJsonEntity>& event_catalogue() const {
    return catalogue_.event_catalogue;
  }

 private:
  // SQLite serialises the connection itself; this lock also keeps each
  // statement's error text with the statement that caused it.
  std::mutex mutex_;
  sqlite3* db_;
  EventCatalogue catalogue_;
};

// The process-wide store, opened (database, table, migration, catalogue) on
// first use; empty when that fails, and tried again at the next call.
std::shared_ptr<KalvoEventDB> get_event_db();

}  // namespace kalvo
