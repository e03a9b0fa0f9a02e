// Stored event rows: the input is the keys text of a row in the event
// database, listed back through the store.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/event_db.h"
#include "common/process_globals.h"
#include "fuzz_support.h"

namespace {

sqlite3* g_writer = nullptr;  // a second connection, as another program would write rows

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvo::fuzzing::init_fuzz_process();
  static kalvo::ProcessGlobals globals;
  static std::shared_ptr<kalvo::KalvoEventDB> store = [] {
    std::filesystem::create_directories(kalvo::fuzzing::c_path("Program Files/Morvane/conf"));
    return kalvo::get_event_db();
  }();
  if (!store) __builtin_trap();
  if (!g_writer &&
      sqlite3_open(kalvo::fuzzing::c_path("Program Files/Morvane/conf/event.db").c_str(), &g_writer) != SQLITE_OK)
    __builtin_trap();
  static const bool unsynced = [] {  // the file is scratch: no waits for the disk
    return sqlite3_exec(g_writer, "PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY;", nullptr, nullptr, nullptr);
  }() == SQLITE_OK;
  (void)unsynced;
  sqlite3_exec(g_writer, "DELETE FROM events_v2;", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(g_writer,
                     "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
                     "VALUES (1, 10, 0, 10007, ?);",
                     -1, &insert, nullptr);
  sqlite3_bind_text(insert, 1, reinterpret_cast<const char*>(data), static_cast<int>(size), SQLITE_TRANSIENT);
  sqlite3_step(insert);
  sqlite3_finalize(insert);
  std::vector<kalvo::EventRow> rows;
  store->list_events(0, ~0ull, 0, rows);
  return 0;
}
