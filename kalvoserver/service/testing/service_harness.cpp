/*
 * Runs a service object inside the test process. start() builds the simulated machine and passes
 * to serve(), which opens the kernel handle, takes the process-wide configuration, makes the
 * service and its API wrapper, and puts them behind a gRPC server that the stub then calls. stop()
 * ends the service through its own shutdown, while abandon() ends its threads and drops its state
 * by hand. restart() is stop() and serve() on the same machine. Tests reach into the service's
 * maps directly, so its mutex must be held around such access while it runs.
 */
#include "service/testing/service_harness.h"

#include <filesystem>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "clock/clock.h"
#include "device/disk_table.h"
#include "device/install_paths.h"
#include "device/kernel_interface.h"
#include "drives/drive_group.h"
#include "drives/kalvo_version.h"
#include "drives/object_id.h"
#include "drives/physical_drive.h"
#include "gpu/gpu_api.h"
#include "kalvoapi/api_service.h"

namespace kalvo::testing {

ServiceHarness::ServiceHarness(int nvme, std::uint64_t nvme_bytes)
    : machine_(machine::default_machine(nvme, nvme_bytes)) {}

ServiceHarness::~ServiceHarness() = default;

void ServiceHarness::SetUp() {
  // The start's pauses (one second, the drives' settling) run a hundred times faster.
  platform::set_time_scale(0.01);
  clear_system_disk_cache();
}

void ServiceHarness::TearDown() {
  // The service goes down before the emulated GPU is reset under it, and the time scale returns to
  // 1 last, so pauses in the stop still run fast.
  stop();
  platform::gpu::reset_gpu_api();
  clear_system_disk_cache();
  platform::set_time_scale(1);
}

void ServiceHarness::start(bool init_service) {
  // The emulated GPU is made afresh on this case's machine.
  platform::gpu::reset_gpu_api();
  machine::init_machine(machine_, false);
  serve(init_service);
}

void ServiceHarness::restart(bool init_service) {
  stop();
  handle_.reset();
  config_.reset();
  // What a new process would not find: the stores, the managers, the GPU
  // device object.
  globals_.reset();
  globals_.emplace();
  serve(init_service);
}

void ServiceHarness::serve(bool init_service) {
  handle_ = open_kernel_interface();
  ASSERT_TRUE(handle_);
  auto kernel = std::make_shared<KernelInterface>(handle_);
  std::filesystem::create_directories(sysroot_.c("Program Files/Morvane/conf"));
  // The process-wide store, as in kalvo_server: the managers that write
  // through get_config() and the service then share one record.
  config_ = get_config();
  ASSERT_TRUE(config_);
  service_ = std::make_unique<KalvoService>(kernel, config_, 8);
  // Runs before the server listens, so no request meets a service in the middle of its start.
  // Without `init_service` the status keeps its earlier value, 1 on a new harness.
  if (init_service) init_status_ = service_->init();
  api_ = std::make_unique<AdministratorApi>(*service_);
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port; `port_` is filled in by BuildAndStart(), so the
  // channel can only be made after it.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(api_.get());
  server_ = builder.BuildAndStart();
  ASSERT_TRUE(server_);
  ASSERT_NE(port_, 0);
  stub_ = kvapi::NewApiCalls(
      grpc::CreateChannel(fmt::format("127.0.0.1:{}", port_), grpc::InsecureChannelCredentials()));
}

grpc::Status ServiceHarness::call_stub(
    const std::function<grpc::Status(kvapi::ApiCalls&, grpc::ClientContext*)>& make) {
  grpc::ClientContext context;
  return make(*stub_, &context);
}

void ServiceHarness::stop() {
  // Shutdown() waits for calls in progress, so no handler is running when the service goes down.
  // The null checks let tear-down call stop() again after a test's own stop() or abandon().
  if (server_) server_->Shutdown();
  if (service_) service_->shutdown();
  stub_.reset();
  server_.reset();
  api_.reset();
  service_.reset();
}

void ServiceHarness::abandon() {
  if (server_) server_->Shutdown();
  if (service_ && service_->ready_) {
    stop_worker();
    // The GPU kernels end with the process; the driver is not told.
    kick(true);
    if (service_->gpu_thread_handle_.joinable()) service_->gpu_thread_handle_.join();
    // Taken only now because kick() above locks the same mutex itself.
    std::lock_guard<std::mutex> lock(service_->mutex_);
    for (auto& [dg_id, dg] : service_->dgs_)
      for (auto& [vd_id, vd] : dg->vds) vd.started = false;
    // These maps hold plain pointers to drives that live inside the groups, so they are emptied
    // before `dgs_`.
    service_->cache_users_.clear();
    service_->vd_caches_.clear();
    service_->dg_destroy_queue_.clear();
    service_->new_members_.clear();
    service_->removed_pds_.clear();
    service_->dgs_.clear();
    service_->pds_.clear();
    service_->ready_ = false;
    service_->undo_cleaner_->run();
  }
  stub_.reset();
  server_.reset();
  api_.reset();
  service_.reset();
}

std::vector<int> ServiceHarness::add_nvme_pds(int n) {
  std::vector<int> ids;
  std::lock_guard<std::mutex> lock(service_->mutex_);
  for (int i = 0; i < n; ++i) {
    const std::string guid = machine::controller_nqn(machine_.nvme.at(static_cast<std::size_t>(i)));
    const int pd_id = config_->add_pd(guid, kvapi::PDT_NVME_PCI, 0, -1, 0, 0, generate_id(kObjectPd));
    EXPECT_GE(pd_id, 0) << guid;
    // A skipped controller makes the returned list shorter than `n`, and positions after it no
    // longer match controller numbers.
    if (pd_id < 0) continue;
    auto pd = create_physical_drive(*service_->kernel_, service_->dma_space_, service_->gpu_,
                                    service_->led_manager_, service_->ipc_, config_->record().pd_map_v3().at(pd_id));
    EXPECT_TRUE(pd && pd->state() == kvapi::PDS_UNCONFIGURED_GOOD) << guid;
    service_->pds_[guid] = pd;
    config_->update_pd(*pd);
    ids.push_back(pd_id);
  }
  config_->save(service_->pds_);
  return ids;
}

std::shared_ptr<KalvoPhysicalDrive> ServiceHarness::pd_by_id(int pd_id) {
  for (const auto& [guid, pd] : service_->pds_)
    if (pd->pd_id() == pd_id) return pd;
  return nullptr;
}

}  // namespace kalvo::testing
