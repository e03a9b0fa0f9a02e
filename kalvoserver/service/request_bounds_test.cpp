// Requests that name more objects than can exist, or repeat a huge text,
// through a gRPC channel to a started service: refused whole before any work
// (the service mutex is never taken), with one log line, and every answer
// short enough for a default client.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "service/request_bounds.h"
#include "service/testing/service_harness.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using Stub = kvapi::ApiCalls;
using Code = grpc::StatusCode;

// One request of a huge list, sent on `stub` within `context`.
using Sender = std::function<grpc::Status(Stub&, grpc::ClientContext&)>;

// Packs a stub method and the code that fills its request into one Sender, so calls of different
// message types fit in one table. The request is built when the Sender runs, so filling a huge
// list counts against a deadline set before. The reply is dropped; callers judge by the status.
// Request and Reply must be named at the call, because a lambda passed as `fill` gives the
// compiler nothing to deduce them from.
template <typename Request, typename Reply>
Sender sender(grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
              std::function<void(Request&)> fill) {
  return [method, fill](Stub& stub, grpc::ClientContext& context) {
    Request request;
    fill(request);
    Reply reply;
    return (stub.*method)(&context, request, &reply);
  };
}

// Appends `count` copies of `id` after whatever the field already holds. The field type is a
// parameter because the id lists do not all share one element type.
template <typename Field>
void repeat_id(Field& field, std::size_t count, std::uint32_t id) {
  field.Reserve(static_cast<int>(count));
  for (std::size_t i = 0; i < count; ++i) field.Add(id);
}

// Each test of this fixture begins with a started service that has two drives, which the tests
// address as ids 0 and 1.
class RequestBoundsTest : public kalvo::testing::ServiceHarness {
 protected:
  RequestBoundsTest() : ServiceHarness(2, 256ull << 20) {}

  // The order matters: the drives can be added once the start has succeeded. A failed ASSERT here
  // keeps the test body from running on a half-prepared service.
  void SetUp() override {
    ServiceHarness::SetUp();
    start(true);
    ASSERT_EQ(init_status_, 0);
    ASSERT_EQ(add_nvme_pds(2).size(), 2u);
  }

  // Sends while the test holds the service mutex: a handler that waited for
  // it would run into the deadline instead of answering.
  grpc::Status send_while_locked(const Sender& send) {
    // Held across the blocking call, so `send` must not take the service mutex itself: std::mutex
    // is not recursive. A handler that needed it would end in DEADLINE_EXCEEDED after 30 seconds,
    // not the expected code.
    std::lock_guard<std::mutex> lock(service_mutex());
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return send(*stub_, context);
  }

  // Takes the service mutex, so it must not be called while the caller holds that mutex.
  std::size_t pd_count() {
    std::lock_guard<std::mutex> lock(service_mutex());
    return pds().size();
  }
};

// One request and the whole warning line it must cause. The expected status text is derived from
// `log_line`, so the two cannot drift apart.
struct ListCase {
  const char* name;
  Sender send;
  const char* log_line;
};

TEST_F(RequestBoundsTest, ListsLongerThanTheirIdSpaceAreRefusedWholeBeforeAnyWork) {
  constexpr std::size_t kIds = 400000;
  const std::vector<ListCase> cases = {
      {"PD delete of one id 200,000 times",
       sender<kvapi::PhysicalDriveDeleteRequest, kvapi::PhysicalDriveDeleteReply>(
           &Stub::PhysicalDriveDelete, [](auto& r) { repeat_id(*r.mutable_pd_ids(), 200000, 0); }),
       "DeletePD: Too many PD ids: 200000 (at most 32)"},
      {"PD create of 150,000 NQNs",
       sender<kvapi::PhysicalDriveCreateRequest, kvapi::PhysicalDriveCreateReply>(
           &Stub::PhysicalDriveCreate,
           [](auto& r) {
             // Ten distinct names, nqn.0 to nqn.9, 15,000 times each: the distinct names would fit
             // the bound of 32, so this shows that entries are counted before repeats are
             // collapsed.
             for (int i = 0; i < 150000; ++i) r.add_nvme_devs("nqn." + std::to_string(i % 10));
           }),
       "PDCreate: Too many devices: 150000 (at most 32)"},
      {"PD create of 400,000 wanted ids",
       sender<kvapi::PhysicalDriveCreateRequest, kvapi::PhysicalDriveCreateReply>(
           &Stub::PhysicalDriveCreate,
           [](auto& r) {
             // A single device keeps the device list within its bound, so the refusal has to come
             // from the list of wanted ids.
             r.add_nvme_devs("kalvo.fake:9");
             for (std::size_t i = 0; i < kIds; ++i) r.add_pd_ids(9);
           }),
       "PDCreate: Too many PD ids: 400000 (at most 32)"},
      {"DG create of 400,000 members",
       sender<kvapi::DriveGroupCreateRequest, kvapi::DriveGroupCreateReply>(
           &Stub::DriveGroupCreate,
           [](auto& r) {
             r.set_mode(kvapi::DGM_RAID1);
             repeat_id(*r.mutable_pd_ids(), kIds, 0);
           }),
       "CreateDG: Too many PD ids: 400000 (at most 32)"},
      {"DG delete", sender<kvapi::DriveGroupDeleteRequest, kvapi::DriveGroupDeleteReply>(
                        &Stub::DriveGroupDelete, [](auto& r) { repeat_id(*r.mutable_dg_ids(), kIds, 0); }),
       "DeleteDG: Too many DG ids: 400000 (at most 4)"},
      {"VD delete", sender<kvapi::VirtualDriveDeleteRequest, kvapi::VirtualDriveDeleteReply>(
                        &Stub::VirtualDriveDelete, [](auto& r) { repeat_id(*r.mutable_vd_ids(), kIds, 0); }),
       "DeleteVD: Too many VD ids: 400000 (at most 8)"},
      {"1 MB hot-spare list",
       sender<kvapi::PhysicalDriveEditRequest, kvapi::PhysicalDriveEditReply>(
           &Stub::PhysicalDriveEdit,
           [](auto& r) {
             r.set_pd_id(1);
             r.set_attr("hotspare");
             // Each round adds 3 bytes: 333,333 rounds give 999,999, still below the limit, so one
             // more runs and the text ends at 1,000,002 bytes. That makes the 333,334 ids expected
             // below; the separator left at the end must not count as another.
             std::string list;
             while (list.size() < 1000000) list += "0, ";
             r.set_val(list);
           }),
       "PhysicalDriveEdit: Too many DG ids: 333334 (at most 4)"},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so the count of one line below is not disturbed by the cases
    // before it.
    LogCapture log;
    const grpc::Status status = send_while_locked(c.send);
    EXPECT_EQ(status.error_code(), Code::INVALID_ARGUMENT) << status.error_message();
    // Cuts the handler's prefix at the first ": ". For "DeletePD: Too many PD ids: 200000 (at most
    // 32)" that is position 8, so the text starts at 10 and keeps its own later ": ".
    const std::string text = std::string(c.log_line).substr(std::string(c.log_line).find(": ") + 2);
    EXPECT_EQ(status.error_message(), text);
    // Fatal on a mismatch, since the next lines index the first log line.
    ASSERT_EQ(log.lines().size(), 1u) << log.dump();
    EXPECT_EQ(log.lines()[0].level, spdlog::level::warn);
    EXPECT_EQ(log.lines()[0].text, c.log_line);
  }
  // The PD delete named id 0, and neither PD create may have added a drive, so the two from SetUp
  // remain. The mutex is free again here, as pd_count needs.
  EXPECT_EQ(pd_count(), 2u) << "the refused deletion deleted nothing";
}

// Lists whose handlers collapse repeated ids or pass over ids that name no
// group are answered as the handlers answer them, however long: the work is
// one look-up per entry and the sets they build stay as small as the groups.
TEST_F(RequestBoundsTest, ListsThatCollapseOrIgnoreIdsAreAnsweredWhateverTheirLength) {
  constexpr std::size_t kIds = 400000;
  // Drives 0 and 1 become the one group of this test, DG0; the requests below mix its id with ids
  // of groups that do not exist.
  kvapi::DriveGroupCreateRequest create;
  create.set_mode(kvapi::DGM_RAID1);
  create.add_pd_ids(0);
  create.add_pd_ids(1);
  kvapi::DriveGroupCreateReply created;
  ASSERT_TRUE(call(&Stub::DriveGroupCreate, create, created).ok());
  // Five ids, one more than the 4 of kDgIdList, so a length check on these lists would refuse
  // them. Of the five, DG0 alone exists.
  const std::vector<std::uint32_t> five = {0, 1, 2, 3, 7};

  kvapi::DriveGroupListRequest all_five;
  // With `all` set, the unknown ids 1, 2, 3 and 7 are passed over; the request without it further
  // down gets NOT_FOUND for 7.
  all_five.set_all(true);
  for (std::uint32_t id : five) all_five.add_dg_ids(id);
  kvapi::DriveGroupListRequest repeated;
  repeat_id(*repeated.mutable_dg_ids(), kIds, 0);
  for (const auto* request : {&all_five, &repeated}) {
    kvapi::DriveGroupListReply reply;
    const grpc::Status status = call(&Stub::DriveGroupList, *request, reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    // 400,000 repeats of one id must still give one group, not one per entry.
    ASSERT_EQ(reply.drive_groups_size(), 1);
    EXPECT_EQ(reply.drive_groups(0).dg_id(), 0);
  }
  kvapi::DriveGroupListRequest missing;
  // Five repeats of an existing id come first, so the answer has to name the unknown id behind
  // them, not the repeats.
  repeat_id(*missing.mutable_dg_ids(), 5, 0);
  missing.add_dg_ids(7);
  kvapi::DriveGroupListReply none;
  const grpc::Status not_found = call(&Stub::DriveGroupList, missing, none);
  EXPECT_EQ(not_found.error_code(), Code::NOT_FOUND);
  EXPECT_EQ(not_found.error_message(), "DG7 not found");

  kvapi::VirtualDriveListRequest vds_all;
  vds_all.set_all(true);
  for (std::uint32_t id : five) vds_all.add_dg_ids(static_cast<std::int32_t>(id));
  kvapi::VirtualDriveListRequest vds_repeated;
  repeat_id(*vds_repeated.mutable_dg_ids(), kIds, 0);
  // Id 9 lies outside the 8 ids a group has for virtual drives. No virtual drive was created in
  // this test, so both requests succeed with an empty list.
  repeat_id(*vds_repeated.mutable_vd_ids(), kIds, 9);
  for (const auto* request : {&vds_all, &vds_repeated}) {
    kvapi::VirtualDriveListReply reply;
    EXPECT_TRUE(call(&Stub::VirtualDriveList, *request, reply).ok());
    EXPECT_EQ(reply.virtual_drives_size(), 0);
  }

  kvapi::CCSetExcludedDGsRequest exclude;
  // Five entries for a group that does not exist: the exclusion is accepted all the same, and the
  // description read back below holds the id once.
  repeat_id(*exclude.mutable_dg_ids(), 5, 7);
  kvapi::Void done;
  ASSERT_TRUE(call(&Stub::CCSetExcludedDGs, exclude, done).ok());
  kvapi::CCDescribeReply described;
  ASSERT_TRUE(call(&Stub::CCDescribe, kvapi::Void(), described).ok());
  ASSERT_EQ(described.excluded_dgs_size(), 1);
  EXPECT_EQ(described.excluded_dgs(0), 7u);

  // Only ids of groups that do not exist: nothing to check.
  kvapi::CCStartManualTaskRequest nowhere;
  repeat_id(*nowhere.mutable_dg_ids(), kIds, 7);
  const grpc::Status nothing = call(&Stub::CCStartManualTask, nowhere, done);
  EXPECT_EQ(nothing.error_code(), Code::NOT_FOUND) << nothing.error_message();
  kvapi::CCStartManualTaskRequest manual;
  // Unlike the request above, this one names a group that exists. That is enough for the task to
  // start, with one sub-task for DG0 and none for the four unknown ids.
  for (std::uint32_t id : five) manual.add_dg_ids(id);
  const grpc::Status started = call(&Stub::CCStartManualTask, manual, done);
  ASSERT_TRUE(started.ok()) << started.error_message();
  ASSERT_TRUE(call(&Stub::CCDescribe, kvapi::Void(), described).ok());
  ASSERT_EQ(described.cur_task().sub_tasks_size(), 1);
  EXPECT_EQ(described.cur_task().sub_tasks(0).dg_id(), 0u);
}

// A service that has not started, or waits for a reboot, answers every list
// with the gate's text, whatever the list holds.
class GatedServiceBoundsTest : public kalvo::testing::ServiceHarness {
 protected:
  // There is no SetUp of its own: each test calls start() itself, after preparing the machine as
  // it needs.
  GatedServiceBoundsTest() : ServiceHarness(1, 64ull << 20) {}

  // Call after start(). The lists hold five group ids, one more than kDgIdList allows, so a length
  // check that ran ahead of the gate would show as INVALID_ARGUMENT.
  void expect_gate_answers(const std::string& text) {
    const std::vector<std::pair<const char*, Sender>> cases = {
        {"DG list", sender<kvapi::DriveGroupListRequest, kvapi::DriveGroupListReply>(
                        &Stub::DriveGroupList, [](auto& r) { repeat_id(*r.mutable_dg_ids(), 5, 0); })},
        {"VD list", sender<kvapi::VirtualDriveListRequest, kvapi::VirtualDriveListReply>(
                        &Stub::VirtualDriveList, [](auto& r) { repeat_id(*r.mutable_dg_ids(), 5, 0); })},
        {"CC exclusions", sender<kvapi::CCSetExcludedDGsRequest, kvapi::Void>(
                              &Stub::CCSetExcludedDGs, [](auto& r) { repeat_id(*r.mutable_dg_ids(), 5, 7); })},
        {"manual CC", sender<kvapi::CCStartManualTaskRequest, kvapi::Void>(
                          &Stub::CCStartManualTask, [](auto& r) { repeat_id(*r.mutable_dg_ids(), 5, 0); })},
    };
    for (const auto& [name, send] : cases) {
      SCOPED_TRACE(name);
      const grpc::Status status = call_stub([&](kvapi::ApiCalls& stub, grpc::ClientContext* context) {
        return send(stub, *context);
      });
      EXPECT_EQ(status.error_code(), Code::UNAVAILABLE) << status.error_message();
      EXPECT_EQ(status.error_message(), text);
    }
  }
};

// The exact comparison also rules out a cause: readiness_status would add ": " and the start
// failure if it were given one.
TEST_F(GatedServiceBoundsTest, ANotStartedServiceAnswersWithItsGate) {
  start(false);
  expect_gate_answers("Service not activated");
}

TEST_F(GatedServiceBoundsTest, AServiceWaitingForARebootAnswersWithItsGate) {
  // Must be set before start(), whose outcome depends on it. The start then reports a failure, yet
  // the gate answers with the reboot text, which readiness_status puts ahead of the plain one.
  machine_.gpus[0].driver_model = "WDDM";
  start(true);
  ASSERT_NE(init_status_, 0);
  expect_gate_answers(
      "Service not activated\r\nDue to switch GPU to TCC mode, Please reboot system to active service.");
}

// Lists that fit their id space still go through: repeats and unknown ids are
// the handlers' own business.
TEST_F(RequestBoundsTest, ListsThatFitTheirIdSpacePassTheCheck) {
  kvapi::PhysicalDriveDeleteRequest request;
  // 32 entries are exactly the bound, which is inclusive. The call succeeds and reports its
  // failures in the reply, one for each entry: the repeated id 99 is not collapsed.
  repeat_id(*request.mutable_pd_ids(), 32, 99);
  kvapi::PhysicalDriveDeleteReply reply;
  ASSERT_TRUE(call(&Stub::PhysicalDriveDelete, request, reply).ok());
  EXPECT_EQ(reply.failed_pds_size(), 32);

  kvapi::PhysicalDriveEditRequest edit;
  edit.set_pd_id(1);
  edit.set_attr("hotspare");
  // Four numbers with mixed separators, exactly the 4 that kDgIdList allows. No group was created
  // in this test, and the edit is accepted nevertheless.
  edit.set_val("0, 1,2 3");
  kvapi::PhysicalDriveEditReply edited;
  EXPECT_TRUE(call(&Stub::PhysicalDriveEdit, edit, edited).ok());
}

// A 1 MB text in a field that a refusal repeats: the answer is the service's
// own refusal, short enough for a default client's 8 KiB metadata limit.
TEST_F(RequestBoundsTest, RefusalsRepeatingAHugeTextReachADefaultClient) {
  // The senders below capture this by reference, so it has to outlive their calls.
  const std::string huge(1000000, 'x');
  const std::vector<std::pair<const char*, Sender>> cases = {
      {"PD edit attribute", sender<kvapi::PhysicalDriveEditRequest, kvapi::PhysicalDriveEditReply>(
                                &Stub::PhysicalDriveEdit,
                                [&](auto& r) {
                                  r.set_pd_id(1);
                                  r.set_attr(huge);
                                })},
      {"PD edit value", sender<kvapi::PhysicalDriveEditRequest, kvapi::PhysicalDriveEditReply>(
                            &Stub::PhysicalDriveEdit,
                            [&](auto& r) {
                              r.set_pd_id(1);
                              r.set_attr("locating");
                              r.set_val(huge);
                            })},
      {"PD replace device", sender<kvapi::PhysicalDriveReplaceRequest, kvapi::PhysicalDriveReplaceReply>(
                                &Stub::PhysicalDriveReplace,
                                [&](auto& r) {
                                  r.set_old_pd(1);
                                  r.set_new_dev_id(huge);
                                })},
      {"SED key deletion", sender<kvapi::ConfigDeleteRequest, kvapi::ConfigDeleteReply>(
                               &Stub::ConfigDelete,
                               [&](auto& r) {
                                 r.set_type(kvapi::CT_SED);
                                 r.mutable_sed_req()->set_guid(huge);
                               })},
  };
  // Sent without holding the service mutex, unlike the length refusals: these handlers may need it
  // to reach their answer.
  for (const auto& [name, send] : cases) {
    SCOPED_TRACE(name);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    const grpc::Status status = send(*stub_, context);
    EXPECT_NE(status.error_code(), Code::OK);
    // A gRPC client reports RESOURCE_EXHAUSTED when the metadata it receives is too large, which
    // would hide the service's own refusal. The printed text is cut to 200 bytes to keep a failure
    // readable.
    EXPECT_NE(status.error_code(), Code::RESOURCE_EXHAUSTED) << status.error_message().substr(0, 200);
    // 256 + 64 = 320 bytes: the cut text plus some room for the handler's own words around it.
    EXPECT_LE(status.error_message().size(), kEchoedTextLimit + 64) << status.error_message().substr(0, 200);
  }

  // A created drive's result repeats the name in its text as well.
  kvapi::PhysicalDriveCreateRequest request;
  request.add_nvme_devs("kalvo.blk:" + huge);
  kvapi::PhysicalDriveCreateReply reply;
  // The call as a whole succeeds; the failure of the single device is told by the code in its
  // entry.
  ASSERT_TRUE(call(&Stub::PhysicalDriveCreate, request, reply).ok());
  ASSERT_EQ(reply.pds_size(), 1);
  EXPECT_NE(reply.pds(0).code(), 0);
  EXPECT_LE(reply.pds(0).error_message().size(), kEchoedTextLimit + 64);
}

// Covers a length below the limit, one exactly at it, one far above, and a cut that falls inside a
// character.
TEST(EchoedText, CutsAtTheLimitOnACharacterBoundary) {
  EXPECT_EQ(echoed("short"), "short");
  const std::string exact(kEchoedTextLimit, 'a');
  EXPECT_EQ(echoed(exact), exact);
  const std::string cut = echoed(std::string(1000000, 'a'));
  EXPECT_EQ(cut.size(), kEchoedTextLimit);
  EXPECT_EQ(cut.substr(cut.size() - 3), "...");
  // A two-byte character astride the cut is left out whole.
  std::string text(kEchoedTextLimit - 4, 'a');
  // 252 + 6 = 258 bytes, so the text is cut. The cut starts at 253, which holds the continuation
  // byte A9, and backs off to 252, the lead byte C3. The result is 252 letters and the mark, 255
  // bytes, one short of the limit.
  text += "\xC3\xA9\xC3\xA9\xC3\xA9";
  const std::string cut_utf8 = echoed(text);
  EXPECT_EQ(cut_utf8, std::string(kEchoedTextLimit - 4, 'a') + "...");
}

}  // namespace
}  // namespace kalvo
