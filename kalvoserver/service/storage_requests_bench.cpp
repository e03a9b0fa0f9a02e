// Through gRPC to a started service on the simulated machine: round trips of
// the physical-drive list with 32 drives (also behind the administrator
// check, against a Ping on the same channel), of the drive-group and
// virtual-drive lists with 4 groups and 32 virtual drives (and the disk-name
// lookups behind the list); the creation of 8 NVMe PDs at once (each drive is
// ready a second after it is bound; they come up in parallel); the creation
// of an 8-drive RAID 6 group (its wipes run in parallel).
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <grpcpp/grpcpp.h>

#include "clock/clock.h"
#include "device/disk_interfaces.h"
#include "drives/virtual_drive.h"
#include "service/api_server.h"
#include "service/testing/storage_harness.h"

namespace {

using Stub = kvapi::ApiCalls;

class BenchService : public kalvo::testing::StorageHarness {
 public:
  explicit BenchService(int nvme, std::uint64_t nvme_bytes = 192ull << 20) : StorageHarness(nvme, nvme_bytes) {
    spdlog::set_level(spdlog::level::off);
    SetUp();
  }
  ~BenchService() override { TearDown(); }
  void TestBody() override {}

  using StorageHarness::call;
  using StorageHarness::create_dg;
  using StorageHarness::create_vd;
  using StorageHarness::delete_dgs;
  using StorageHarness::finish_dg_destroy;
  using StorageHarness::dgs;
  using StorageHarness::service_mutex;
  using StorageHarness::service_;

  // 4 RAID 1 groups of 8 virtual drives of 1 MiB each.
  bool make_32_vds() {
    for (std::uint32_t dg = 0; dg < 4; ++dg) {
      if (!create_dg(kvapi::DGM_RAID1, {2 * dg, 2 * dg + 1}).ok()) return false;
      for (int vd = 0; vd < 8; ++vd)
        if (!create_vd(static_cast<int>(dg), 1 << 20).ok()) return false;
    }
    return true;
  }
};

void BM_PhysicalDriveList32(benchmark::State& state) {
  BenchService service(32, 96ull << 20);
  kvapi::PhysicalDriveListRequest request;
  request.set_all(true);
  for (auto _ : state) {
    kvapi::PhysicalDriveListReply reply;
    if (!service.call(&Stub::PhysicalDriveList, request, reply).ok() || reply.physical_drives_size() != 32)
      state.SkipWithError("short list");
  }
}
BENCHMARK(BM_PhysicalDriveList32)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0.0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The list as the service host serves it: behind the administrator check,
// on one open channel. Each iteration times a Ping and then the list on that
// channel, so the ratio compares the two in the same moment of the machine.
void BM_GuardedPhysicalDriveList32(benchmark::State& state) {
  BenchService service(32, 96ull << 20);
  std::unique_ptr<kalvo::ApiServer> server = kalvo::ApiServer::start(*service.service_, 0);
  auto stub = kvapi::NewApiCalls(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(server->port()), grpc::InsecureChannelCredentials()));
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  kvapi::PingRequest ping;
  kvapi::PhysicalDriveListRequest request;
  request.set_all(true);
  std::vector<double> pings, lists;
  for (auto _ : state) {
    kvapi::PingReply pong;
    kvapi::PhysicalDriveListReply reply;
    grpc::ClientContext ping_context, list_context;
    const auto start = Clock::now();
    const grpc::Status pinged = stub->Ping(&ping_context, ping, &pong);
    const auto middle = Clock::now();
    const grpc::Status listed = stub->PhysicalDriveList(&list_context, request, &reply);
    const auto end = Clock::now();
    if (!pinged.ok() || !listed.ok() || reply.physical_drives_size() != 32) state.SkipWithError("short list");
    pings.push_back(ms(middle - start));
    lists.push_back(ms(end - middle));
    state.SetIterationTime(std::chrono::duration<double>(end - middle).count());
  }
  const double ping_ms = median_of(pings), list_ms = median_of(lists);
  state.counters["median_ms"] = list_ms;
  state.counters["ping_median_ms"] = ping_ms;
  state.counters["ratio_to_ping"] = ping_ms > 0 ? list_ms / ping_ms : 0;
  server->shutdown();
}
BENCHMARK(BM_GuardedPhysicalDriveList32)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// A started service whose eight NVMe drives are not PDs yet.
class BareService : public kalvo::testing::ServiceHarness {
 public:
  BareService() : ServiceHarness(8, 192ull << 20) {
    spdlog::set_level(spdlog::level::off);
    SetUp();
    start(true);
  }
  ~BareService() override { TearDown(); }
  void TestBody() override {}

  using ServiceHarness::call;
  using ServiceHarness::init_status_;
  std::vector<std::string> nqns() const {
    std::vector<std::string> names;
    for (const auto& c : machine_.nvme) names.push_back(kalvo::machine::controller_nqn(c));
    return names;
  }
};

void BM_PhysicalDriveCreateOf8Nvme(benchmark::State& state) {
  BareService service;
  if (service.init_status_ != 0) {
    state.SkipWithError("start");
    return;
  }
  kalvo::platform::set_time_scale(1);  // the drives' second before they are ready is real
  kvapi::PhysicalDriveCreateRequest create;
  for (const std::string& nqn : service.nqns()) {
    create.add_nvme_devs(nqn);
    create.add_pd_ids(-1);
  }
  for (auto _ : state) {
    kvapi::PhysicalDriveCreateReply created;
    if (!service.call(&Stub::PhysicalDriveCreate, create, created).ok() || created.pds_size() != 8)
      state.SkipWithError("create");
    state.PauseTiming();
    kvapi::PhysicalDriveDeleteRequest remove;
    for (const auto& pd : created.pds()) {
      if (pd.code() != 0) state.SkipWithError((pd.reqname() + ": " + pd.error_message()).c_str());
      remove.add_pd_ids(static_cast<std::uint32_t>(pd.pd_id()));
    }
    kvapi::PhysicalDriveDeleteReply removed;
    if (!service.call(&Stub::PhysicalDriveDelete, remove, removed).ok() || removed.failed_pds_size() != 0)
      state.SkipWithError("delete");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PhysicalDriveCreateOf8Nvme)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DriveGroupAndVirtualDriveLists(benchmark::State& state) {
  BenchService service(8);
  if (!service.make_32_vds()) state.SkipWithError("create");
  kvapi::DriveGroupListRequest dg_request;
  dg_request.set_all(true);
  kvapi::VirtualDriveListRequest vd_request;
  vd_request.set_all(true);
  for (auto _ : state) {
    kvapi::DriveGroupListReply dgs;
    kvapi::VirtualDriveListReply vds;
    service.call(&Stub::DriveGroupList, dg_request, dgs);
    service.call(&Stub::VirtualDriveList, vd_request, vds);
    if (dgs.drive_groups_size() != 4 || vds.virtual_drives_size() != 32) state.SkipWithError("short list");
  }
}
BENCHMARK(BM_DriveGroupAndVirtualDriveLists)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

// The disk names of the 32 drives: each drive enumerating the disks itself,
// against one table of the disks read for all of them (what the list does).
void BM_DiskNamesOfEachDriveAlone(benchmark::State& state) {
  BenchService service(8);
  if (!service.make_32_vds()) state.SkipWithError("create");
  std::lock_guard<std::mutex> lock(service.service_mutex());
  for (auto _ : state)
    for (const auto& [dg_id, dg] : service.dgs())
      for (const auto& [vd_id, vd] : dg->vds) benchmark::DoNotOptimize(vd.get_disk_path());
}
BENCHMARK(BM_DiskNamesOfEachDriveAlone)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly();

void BM_DiskNamesFromOneTable(benchmark::State& state) {
  BenchService service(8);
  if (!service.make_32_vds()) state.SkipWithError("create");
  std::lock_guard<std::mutex> lock(service.service_mutex());
  for (auto _ : state) {
    const kalvo::OwnDiskTable disks = kalvo::list_own_disks();
    for (const auto& [dg_id, dg] : service.dgs())
      for (const auto& [vd_id, vd] : dg->vds) benchmark::DoNotOptimize(vd.get_disk_path(disks));
  }
}
BENCHMARK(BM_DiskNamesFromOneTable)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly();

void BM_DriveGroupCreateRaid6Of8(benchmark::State& state) {
  BenchService service(8);
  for (auto _ : state) {
    if (!service.create_dg(kvapi::DGM_RAID6, {0, 1, 2, 3, 4, 5, 6, 7}).ok()) state.SkipWithError("create");
    state.PauseTiming();
    service.delete_dgs({0});
    service.finish_dg_destroy();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DriveGroupCreateRaid6Of8)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
