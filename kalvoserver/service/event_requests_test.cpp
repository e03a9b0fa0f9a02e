// EventList, EventDelete and EventJson through a gRPC channel; the events
// are written into the store's database file with chosen epochs.
#include <string>
#include <vector>

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "log_capture.h"
#include "service/request_gate.h"
#include "service/testing/service_harness.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using Stub = kvapi::ApiCalls;

// Runs the event requests against a started service while a second connection writes rows into its
// SQLite file. The sql helper runs one statement, add builds an insert on top of it, and list,
// epochs and purge wrap the requests. Tests that count events must call start_ready first, because
// it also empties the table. The catalogue tests share expect_catalogue and differ in how the
// service was started.
class EventRequestsTest : public kalvo::testing::ServiceHarness {
 protected:
  void start_ready() {
    start(true);
    ASSERT_EQ(init_status_, 0);
    sql("DELETE FROM events_v2;");  // the start's own events
  }

  void sql(const std::string& text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(sysroot_.c("Program Files/Morvane/conf/event.db").c_str(), &db), SQLITE_OK);
    // The service's own connection may be writing at this moment.
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    // EXPECT and not ASSERT, so the error text is freed and the connection closed even when the
    // statement fails.
    EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    // The pointer is still null after a statement that succeeded, which sqlite3_free accepts.
    sqlite3_free(error);
    sqlite3_close(db);
  }

  // The epoch doubles as the pd_id key, which ties a listed event to its row. The default code is
  // the one expect_catalogue finds under mv.raid.pd.created.
  void add(std::uint64_t epoch, int severity, int code = 10007) {
    sql("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES (" +
        std::to_string(epoch) + ", " + std::to_string(severity) + ", 0, " + std::to_string(code) +
        ", '{\"pd_id\":\"" + std::to_string(epoch) + "\"}');");
  }

  grpc::Status list(std::uint64_t start, std::uint64_t end, int severity, std::vector<std::uint64_t>& epochs) {
    kvapi::EventListRequest request;
    request.set_starttime(start);
    request.set_endtime(end);
    request.set_severity(static_cast<kvapi::EventSeverity>(severity));
    kvapi::EventListReply reply;
    const grpc::Status status = call(&Stub::EventList, request, reply);
    epochs.clear();
    for (const auto& e : reply.event_list()) epochs.push_back(e.epoch());
    return status;
  }

  // The defaults select everything: epoch 0 up to the largest 64-bit value, with no lower bound on
  // severity.
  std::vector<std::uint64_t> epochs(std::uint64_t start = 0, std::uint64_t end = ~0ull, int severity = 0) {
    std::vector<std::uint64_t> out;
    const grpc::Status status = list(start, end, severity, out);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return out;
  }

  void expect_catalogue(bool ready);

  grpc::Status purge(std::int64_t epoch, std::int32_t entries, std::uint64_t* deleted = nullptr) {
    kvapi::EventDeleteRequest request;
    request.set_epoch(epoch);
    request.set_entries(entries);
    kvapi::EventDeleteReply reply;
    grpc::Status status = call(&Stub::EventDelete, request, reply);
    if (deleted) *deleted = reply.deleted();
    return status;
  }
};

using Epochs = std::vector<std::uint64_t>;

TEST_F(EventRequestsTest, ListSelectsBySeverityAndClosedTimeRange) {
  start_ready();
  // Severities do not rise with time, so the two filters cannot be confused: a minimum of 30 drops
  // the first event (10) and also the last (20).
  add(100, 10);
  add(200, 30);
  add(300, 40);
  add(400, 50);
  add(500, 20);
  EXPECT_EQ(epochs(), (Epochs{100, 200, 300, 400, 500}));
  EXPECT_EQ(epochs(0, ~0ull, 30), (Epochs{200, 300, 400}));
  // Both ends belong to the range, so 300 to 300 still finds the event at 300.
  EXPECT_EQ(epochs(300, 300), (Epochs{300}));
  EXPECT_EQ(epochs(200, 400, 0), (Epochs{200, 300, 400}));
  // A start after the end is an empty result and not an error.
  EXPECT_TRUE(epochs(400, 200).empty());

  kvapi::EventListRequest request;
  request.set_starttime(100);
  request.set_endtime(100);
  kvapi::EventListReply reply;
  ASSERT_TRUE(call(&Stub::EventList, request, reply).ok());
  ASSERT_EQ(reply.event_list_size(), 1);
  const kvapi::EventInfo& e = reply.event_list(0);
  EXPECT_GT(e.id(), 0u);
  EXPECT_EQ(e.severity(), kvapi::EVS_INFO);
  EXPECT_EQ(e.event_type(), 10007u);
  EXPECT_EQ(e.event_keys().at("pd_id"), "100");
}

TEST_F(EventRequestsTest, DeleteByAgeThenByCount) {
  start_ready();
  // The age limit and the count limit both apply. An entries value of 0 keeps nothing, while -1
  // leaves these five events to the age limit alone. For 301 with 1, the events at 100, 200 and
  // 300 go by age and one of the two at 400 goes by count, so four are deleted.
  struct Case {
    std::int64_t epoch;
    std::int32_t entries;
    Epochs left;
  } cases[] = {
      {0, 0, {}},
      {0, 3, {300, 400, 400}},       // of the two at 400 both are newer than 300
      {250, -1, {300, 400, 400}},    // an event at exactly the epoch stays
      {300, -1, {300, 400, 400}},
      {301, 1, {400}},
      {250, 0, {}},
      {0, -1, {100, 200, 300, 400, 400}},  // at most the newest 1000
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.epoch) + " " + std::to_string(c.entries));
    // Each case starts from the same five rows, so none depends on the one before.
    sql("DELETE FROM events_v2;");
    for (std::uint64_t epoch : {100, 200, 300, 400, 400}) add(epoch, 10);
    std::uint64_t deleted = 0;
    ASSERT_TRUE(purge(c.epoch, c.entries, &deleted).ok());
    EXPECT_EQ(epochs(), c.left);
    EXPECT_EQ(deleted, 5 - c.left.size()) << "the reply counts what went";
  }

  // Ties on the epoch: the higher id is the newer event.
  sql("DELETE FROM events_v2;");
  // Equal epochs with different codes, so the code of the survivor tells which row was kept.
  add(400, 10, 10007);
  add(400, 10, 10008);
  ASSERT_TRUE(purge(0, 1).ok());
  kvapi::EventListReply reply;
  kvapi::EventListRequest all;
  // Without this the end would be 0 and the range would miss the event at 400.
  all.set_endtime(~0ull);
  ASSERT_TRUE(call(&Stub::EventList, all, reply).ok());
  ASSERT_EQ(reply.event_list_size(), 1);
  EXPECT_EQ(reply.event_list(0).event_type(), 10008u);
}

TEST_F(EventRequestsTest, DatabaseFaultsAnswerInternal) {
  start_ready();
  // The store object stays in place and only its queries fail, which exercises the non-zero return
  // and not the null test in the handlers.
  sql("DROP TABLE events_v2;");
  LogCapture log;
  std::vector<std::uint64_t> out;
  const grpc::Status listed = list(0, ~0ull, 0, out);
  EXPECT_EQ(listed.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(listed.error_message(), "Failed to retrieve events from Event DB");
  EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to retrieve events from Event DB")) << log.dump();
  const grpc::Status purged = purge(0, 0);
  EXPECT_EQ(purged.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(purged.error_message(), "Failed to purge events from Event DB");
  EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to purge events from Event DB"));
}

// EventJson takes only the lock: the whole catalogue in every state, read
// afresh when a failed start released the store.
void EventRequestsTest::expect_catalogue(bool ready) {
  kvapi::EventJsonReply reply;
  ASSERT_TRUE(call(&Stub::EventJson, kvapi::EventJsonRequest(), reply).ok());
  ASSERT_TRUE(reply.eventjson_map().count("mv.raid.pd.created"));
  const kvapi::EventJsonEntity& created = reply.eventjson_map().at("mv.raid.pd.created");
  EXPECT_EQ(created.code(), 10007u);
  EXPECT_EQ(created.severity(), "info");
  // The message goes out as a template, with its placeholder still unfilled.
  EXPECT_NE(created.messages().at("0").find("${pd_id}"), std::string::npos);
  EXPECT_TRUE(reply.eventjson_map().count("mv.raid.pd.deleted"));

  kvapi::EventListReply refused;
  const grpc::Status status = call(&Stub::EventList, kvapi::EventListRequest(), refused);
  // A counter-check on the same service: it shows that the start really led to the state the test
  // is about.
  EXPECT_EQ(status.ok(), ready) << "the other event requests take the full gate";
}

TEST_F(EventRequestsTest, JsonOfAReadyService) {
  start_ready();
  expect_catalogue(true);
}

TEST_F(EventRequestsTest, JsonWhileARebootIsPending) {
  // The driver model of the first GPU is what keeps this service from becoming ready.
  machine_.gpus[0].driver_model = "WDDM";
  start(true);
  expect_catalogue(false);
}

TEST_F(EventRequestsTest, JsonAfterAFailedStart) {
  // With no GPU the start fails, as init_status_ confirms below, and EventJson has to load the
  // catalogue itself.
  machine_.gpus.clear();
  start(true);
  ASSERT_NE(init_status_, 0);
  expect_catalogue(false);
}

}  // namespace
}  // namespace kalvo
