// Through gRPC to a started service on the simulated machine: round trips of
// the physical-drive list with 32 drives, of the drive-group and
// virtual-drive lists with 4 groups and 32 virtual drives (and the disk-name
// lookups behind the list); the creation of 8 NVMe PDs at once (each drive is
// ready a second after it is bound; they come up in parallel); the creation
// of an 8-drive RAID 6 group (its wipes run in parallel).
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "clock/clock.h"
#include "device/disk_interfaces.h"
#include "drives/virtual_drive.h"
#include "service/testing/storage_harness.h"

namespace {

using Stub = kvapi::KalvoAPI::Stub;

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
