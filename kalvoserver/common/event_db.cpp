#include "common/event_db.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "clock/clock.h"
#include "common/process_globals.h"
#include "device/file_util.h"
#include "device/install_paths.h"
#include "win/sqlite_vfs.h"

namespace kalvo {

namespace {

using nlohmann::json;

constexpr const char* kTable = "events_v2";
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS events_v2 (  id          INTEGER PRIMARY KEY AUTOINCREMENT,  "
    "epoch       INTEGER UNSIGNED NOT NULL,  severity    INTEGER UNSIGNED NOT NULL,  "
    "message_version     INTEGER UNSIGNED NOT NULL,  event_type  INTEGER UNSIGNED NOT NULL,  "
    "event_keys  TEXT);";
constexpr const char* kInsert =
    "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES (?, ?, ?, ?, ?);";

// A prepared statement that finalises itself.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  int rc() const { return rc_; }
  sqlite3_stmt* get() { return stmt_; }

  Statement& bind(int i, std::int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Statement& bind(int i, const std::string& text) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // Runs to completion; SQLITE_DONE becomes SQLITE_OK.
  int run() {
    if (rc_ != SQLITE_OK) return rc_;
    int rc;
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

// Numbers above what SQLite holds as an integer compare as its largest integer.
std::int64_t clamp_to_sqlite(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

std::string column_text(sqlite3_stmt* stmt, int i) {
  const unsigned char* t = sqlite3_column_text(stmt, i);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)))
           : std::string();
}

// Stored numbers are read as integer literals (decimal, 0x hexadecimal, 0 octal).
std::uint64_t column_number(sqlite3_stmt* stmt, int i) {
  std::string text = column_text(stmt, i);
  return std::strtoull(text.c_str(), nullptr, 0);
}

// Compact JSON of the named values; text that is not valid UTF-8 is kept with
// the bad bytes replaced rather than refused.
std::string keys_json(const json& object) {
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A value that is not a text (only rows not written by this store hold such)
// reads back as its JSON text without double quotes.
std::string without_quotes(std::string text) {
  std::erase(text, '"');
  return text;
}
std::string unquoted_json(const json& value) {
  return without_quotes(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Stored rows are outside data: a value nested deeper than this is not built
// (building and printing it recurses once per level) and lists as the text it
// was stored as; a keys text longer than the bound is not parsed at all.
constexpr int kMaxValueDepth = 32;
constexpr std::size_t kMaxKeysBytes = 1 << 20;

// A character iterator that publishes how far the JSON reader has read, so a
// value that is too deep to build can be cut out of the stored text.
class TrackedChars {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackedChars(const char* at, const char** read) : at_(at), read_(read) {}
  reference operator*() const { return *at_; }
  TrackedChars& operator++() {
    *read_ = ++at_;
    return *this;
  }
  TrackedChars operator++(int) {
    TrackedChars before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackedChars& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** read_;
};

// The named values of one stored keys text; false when it is no JSON object.
bool read_keys(const std::string& text, std::map<std::string, std::string>& out) {
  const char* read = text.data();
  std::string key;            // the top-level key being read
  const char* start = nullptr;  // where its structured value began
  std::map<std::string, std::string> too_deep;  // stored texts of values cut off
  bool cut = false;
  const json::parser_callback_t limit = [&](int depth, json::parse_event_t event, json& parsed) {
    using E = json::parse_event_t;
    if (depth == 1 && event == E::key) {
      key = parsed.get<std::string>();
      too_deep.erase(key);
      cut = false;
    } else if (event == E::object_start || event == E::array_start) {
      if (depth == 1) start = read - 1;  // just past the opening bracket
      if (depth > kMaxValueDepth) return cut = true, false;
    } else if (depth == 1 && (event == E::object_end || event == E::array_end) && cut && start) {
      too_deep[key] = std::string(start, read);
    }
    return true;
  };
  const json keys = json::parse(TrackedChars(text.data(), &read), TrackedChars(text.data() + text.size(), &read),
                                limit, false);
  if (!keys.is_object()) return false;
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    if (auto deep = too_deep.find(it.key()); deep != too_deep.end())
      out[it.key()] = without_quotes(deep->second);
    else
      out[it.key()] = it->is_string() ? it->get<std::string>() : unquoted_json(*it);
  }
  return true;
}

int count_tables(sqlite3* db, const char* name, std::int64_t& count) {
  Statement s(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?;");
  s.bind(1, std::string(name));
  if (!s.ok()) return s.rc();
  int rc = sqlite3_step(s.get());
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_ERROR : rc;
  count = sqlite3_column_int64(s.get(), 0);
  return SQLITE_OK;
}

bool migrate_legacy(sqlite3* db) {
  Statement select(db, "SELECT epoch, severity, component_type, component_id, detail FROM events;");
  if (!select.ok()) {
    spdlog::error("Failed to migrate data: {}", sqlite3_errmsg(db));
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
    json keys = {{"component_type", column_text(select.get(), 2)},
                 {"component_id", column_text(select.get(), 3)},
                 {"detail", column_text(select.get(), 4)}};
    Statement insert(db, kInsert);
    insert.bind(1, sqlite3_column_int64(select.get(), 0))
        .bind(2, sqlite3_column_int64(select.get(), 1))
        .bind(3, std::int64_t{0})
        .bind(4, std::int64_t{0})
        .bind(5, keys_json(keys));
    if (insert.run() != SQLITE_OK) {
      spdlog::error("Failed to migrate event: {}", sqlite3_errmsg(db));
      spdlog::error("Failed to migrate data: {}", sqlite3_errmsg(db));
      return false;
    }
  }
  if (rc != SQLITE_DONE) {
    spdlog::error("Failed to migrate data: {}", sqlite3_errmsg(db));
    return false;
  }
  spdlog::info("Migration completed");
  return true;
}

bool create_table_and_migrate(sqlite3* db) {
  spdlog::info("Creating new {} table ...", kTable);
  char* error = nullptr;
  if (sqlite3_exec(db, kCreateTable, nullptr, nullptr, &error) != SQLITE_OK) {
    std::printf("Failed to create events_v2 table: %s", error ? error : "");
    std::fflush(stdout);
    sqlite3_free(error);
    return false;
  }
  spdlog::info("Created new {} table", kTable);
  std::int64_t legacy = 0;
  if (count_tables(db, "events", legacy) != SQLITE_OK) {
    spdlog::error("Failed to check the existence of 'events' table: {}", sqlite3_errmsg(db));
    return false;
  }
  if (legacy == 0) {
    spdlog::debug("No legacy table 'events' found");
    return true;
  }
  spdlog::info("Migrating data from table events ...");
  return migrate_legacy(db);
}

void log_at_severity(std::uint32_t severity, const std::string& text) {
  switch (severity) {
    case 10: spdlog::info("{}", text); break;
    case 20: spdlog::warn("{}", text); break;
    case 30:
    case 40:
    case 50: spdlog::error("{}", text); break;
    default: spdlog::debug("{}", text); break;
  }
}

std::shared_ptr<KalvoEventDB>& instance() {
  static auto* p = new std::shared_ptr<KalvoEventDB>;
  return *p;
}

std::shared_ptr<KalvoEventDB> open_event_db() {
  sqlite3* db = nullptr;
  // The events name drives: a new store is its owner's alone (the database
  // engine gives its journals the database's access).
  create_file_if_missing(get_event_db_path(), FileAccess::kOwnerOnly);
  int rc = sqlite3_open_v2(get_event_db_path().c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, win::sqlite_windows_vfs());
  if (rc != SQLITE_OK) {
    spdlog::error("Failed to open event database: {}", rc);
    sqlite3_close(db);
    return nullptr;
  }
  // Other connections (the tool's readers, a test's) may hold the file for a
  // moment: wait for them rather than fail the write.
  sqlite3_busy_timeout(db, 5000);
  // Every event still commits by itself, as durably as before; the rollback
  // journal is only kept between commits (its header cleared) instead of
  // being made and removed again for each one, which costs a file creation,
  // a removal and the folder's flush per event, and a start adds one event
  // per drive.
  if (sqlite3_exec(db, "PRAGMA journal_mode=PERSIST;", nullptr, nullptr, nullptr) != SQLITE_OK)
    spdlog::debug("Event database keeps its default journal: {}", sqlite3_errmsg(db));
  std::int64_t tables = 0;
  if (count_tables(db, kTable, tables) != SQLITE_OK) {
    spdlog::error("Table check failed: {}", sqlite3_errmsg(db));
    sqlite3_close(db);
    return nullptr;
  }
  if (tables == 0 && !create_table_and_migrate(db)) {
    sqlite3_close(db);
    return nullptr;
  }
  EventCatalogue catalogue;
  if (!load_event_catalogue(catalogue)) {
    sqlite3_close(db);
    return nullptr;
  }
  return std::make_shared<KalvoEventDB>(db, std::move(catalogue));
}

}  // namespace

KalvoEventDB::KalvoEventDB(sqlite3* db, EventCatalogue catalogue) : db_(db), catalogue_(std::move(catalogue)) {}

KalvoEventDB::~KalvoEventDB() { sqlite3_close(db_); }

int KalvoEventDB::add_event(std::uint64_t code, const std::map<std::string, std::string>& keys) {
  json object = json::object();
  for (const auto& [k, v] : keys) object[k] = v;
  auto type = catalogue_.event_types.find(code);
  if (type == catalogue_.event_types.end()) {
    spdlog::error("Event type {} not found. Event will NOT be logged.", code);
    return -2;
  }
  log_at_severity(type->second.severity, render_event_message(type->second.message, keys));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       platform::system_now().time_since_epoch()).count();
  std::lock_guard lock(mutex_);
  Statement insert(db_, kInsert);
  insert.bind(1, static_cast<std::int64_t>(now))
      .bind(2, static_cast<std::int64_t>(type->second.severity))
      .bind(3, static_cast<std::int64_t>(type->second.message_version))
      .bind(4, clamp_to_sqlite(code))
      .bind(5, keys_json(object));
  int rc = insert.run();
  if (rc != SQLITE_OK) {
    spdlog::error("Failed to insert event: {}", sqlite3_errmsg(db_));
    return -rc;
  }
  return 0;
}

int KalvoEventDB::list_events(std::uint64_t start, std::uint64_t end, int severity, std::vector<EventRow>& out) {
  out.clear();
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT id, epoch, severity, message_version, event_type, event_keys FROM events_v2 "
                   "WHERE severity >= ? AND epoch BETWEEN ? AND ?;");
  s.bind(1, static_cast<std::int64_t>(severity)).bind(2, clamp_to_sqlite(start)).bind(3, clamp_to_sqlite(end));
  int rc = s.rc();
  if (s.ok()) {
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      EventRow row;
      row.id = column_number(s.get(), 0);
      row.epoch = column_number(s.get(), 1);
      row.severity = static_cast<std::uint32_t>(column_number(s.get(), 2));
      row.message_version = static_cast<std::uint32_t>(column_number(s.get(), 3));
      row.event_type = static_cast<std::int32_t>(column_number(s.get(), 4));
      const auto stored = static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 5));
      if (stored > kMaxKeysBytes) {
        spdlog::error("Event {} keys of {} bytes are over the limit of {}; listed without them", row.id, stored,
                      kMaxKeysBytes);
      } else if (std::string text = column_text(s.get(), 5); !text.empty() && !read_keys(text, row.keys)) {
        spdlog::error("Parse event keys failed: {}", text);
        spdlog::error("Failed to list events: {}", "event keys are not a JSON object");
        return -SQLITE_ERROR;
      }
      out.push_back(std::move(row));
    }
    if (rc == SQLITE_DONE) return 0;
  }
  spdlog::error("Failed to list events: {}", sqlite3_errmsg(db_));
  return -rc;
}

int KalvoEventDB::count_events() {
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT COUNT(*) FROM events_v2;");
  int rc = s.ok() ? sqlite3_step(s.get()) : s.rc();
  if (rc != SQLITE_ROW) {
    spdlog::error("Failed to purge events: {}", sqlite3_errmsg(db_));
    return -(rc == SQLITE_DONE ? SQLITE_ERROR : rc);
  }
  return static_cast<int>(sqlite3_column_int64(s.get(), 0));
}

int KalvoEventDB::purge_events(std::int64_t epoch, std::int32_t entries, std::uint64_t* deleted) {
  std::lock_guard lock(mutex_);
  int rc = SQLITE_OK;
  std::uint64_t count = 0;
  if (epoch > 0) {
    rc = Statement(db_, "DELETE FROM events_v2 WHERE epoch < ?;").bind(1, epoch).run();
    if (rc == SQLITE_OK) count += static_cast<std::uint64_t>(sqlite3_changes(db_));
  }
  if (rc == SQLITE_OK) {
    const std::int64_t keep = entries >= 0 ? entries : 1000;
    if (keep > 0)
      rc = Statement(db_, "DELETE FROM events_v2 WHERE id NOT IN (SELECT id FROM events_v2 "
                          "ORDER BY epoch DESC, id DESC LIMIT ?);")
               .bind(1, keep)
               .run();
    else
      rc = Statement(db_, "DELETE FROM events_v2;").run();
    if (rc == SQLITE_OK) count += static_cast<std::uint64_t>(sqlite3_changes(db_));
  }
  if (deleted) *deleted = count;
  if (rc != SQLITE_OK) {
    spdlog::error("Failed to purge events: {}", sqlite3_errmsg(db_));
    return -rc;
  }
  return 0;
}

std::shared_ptr<KalvoEventDB> get_event_db() {
  std::lock_guard lock(singleton_mutex());
  std::shared_ptr<KalvoEventDB>& store = instance();
  if (store) return store;
  store = open_event_db();
  if (store) add_singleton_reset([] { instance().reset(); });
  return store;
}

}  // namespace kalvo
