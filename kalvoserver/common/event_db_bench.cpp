// Event store throughput: adding events one by one (each its own commit, as the
// service does), and listing the newest 1,000 of a 100,000-row database.
#include <sqlite3.h>

#include <filesystem>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "common/event_db.h"
#include "common/process_globals.h"
#include "sysroot.h"

namespace {

// Members are built in this order and destroyed in reverse: the root must exist before the store
// opens, and must outlast it.
struct Store {
  kalvo::testing::TempSysroot root;
  kalvo::ProcessGlobals globals;
  std::shared_ptr<kalvo::KalvoEventDB> db;
  Store() {
    std::filesystem::create_directories(root.c("Program Files/Morvane/conf"));
    // add_event logs each event; with logging off, that output stays out of the timings.
    spdlog::set_level(spdlog::level::off);
    db = kalvo::get_event_db();
  }
  std::filesystem::path file() const { return root.c("Program Files/Morvane/conf/event.db"); }
};

void BM_Add10000Events(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Store store;
    state.ResumeTiming();
    for (int i = 0; i < 10000; ++i) store.db->add_event(10009, {{"pd_id", std::to_string(i % 32)}});
    state.PauseTiming();
    store.db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Add10000Events)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ListNewest1000Of100000(benchmark::State& state) {
  Store store;
  sqlite3* raw = nullptr;
  // A second connection inserts all rows in one statement, so in one commit rather than 100,000.
  sqlite3_open(store.file().c_str(), &raw);
  sqlite3_exec(raw,
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
               "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
               "SELECT 1700000000 + i, 10, 0, 10009, '{\"pd_id\":\"' || (i % 32) || '\"}' FROM n;",
               nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  std::vector<kalvo::EventRow> rows;
  for (auto _ : state) {
    // Epochs run from 1700000001 to 1700100000, one per row, so starting at 1700099001 leaves
    // exactly 1,000 rows.
    store.db->list_events(1700000000 + 99001, ~0ull, 0, rows);
    benchmark::DoNotOptimize(rows.data());
  }
  // list_events clears its output first, so this is the count of the last pass, not a sum.
  if (rows.size() != 1000) state.SkipWithError("expected 1000 rows");
}
BENCHMARK(BM_ListNewest1000Of100000)->Unit(benchmark::kMillisecond);

}  // namespace
