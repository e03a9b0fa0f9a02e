// A service object on a fresh simulated machine, behind a gRPC server on
// 127.0.0.1 port 0, with a stub to call it: what the request handlers' tests
// drive. Each test gets its own system root; the machine is built when the
// test calls start(), so it can first shape `machine_` (drives, GPU mode).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process_globals.h"
#include "device/kalvo_handle.h"
#include "drives/kalvo_config.h"
#include "kalvoapi/api_calls.h"
#include "machine/machine.h"
#include "service/admin_guard.h"
#include "service/kalvo_service.h"
#include "sysroot.h"

namespace grpc {
class Server;
}

namespace kalvo::testing {

class ServiceHarness : public SysrootTest {
 protected:
  // `nvme` drives of `nvme_bytes` each; Windows lives on the machine's SCSI
  // system disk unless a test moves it.
  explicit ServiceHarness(int nvme = 3, std::uint64_t nvme_bytes = 64ull << 20);
  ~ServiceHarness() override;

  void SetUp() override;
  void TearDown() override;

  // Builds the machine, loads the stored configuration, makes the service
  // object and serves it. With `init_service` the service is started, its
  // status kept in `init_status_`.
  void start(bool init_service = true);
  // Stops the server and the service object (also done at tear-down).
  void stop();
  // Stops the service and starts a new service object on the same machine,
  // as a restart of the program does: the process's singletons (the
  // configuration store among them) are dropped, so the new object reads
  // kalvo.conf anew.
  void restart(bool init_service = true);

  // Ends the service as a kill of the program would: its threads end and
  // the GPU is let go, but its groups and virtual drives are not stopped in
  // the kernel driver, which keeps them, and nothing is stored. restart()
  // then starts a new service object on what was left.
  void abandon();

  // One unary call through the stub: call(&Stub::Ping, request, reply).
  template <typename Request, typename Reply, typename Call>
  grpc::Status call(Call method, const Request& request, Reply& reply) {
    return call_stub([&](kvapi::ApiCalls& stub, grpc::ClientContext* context) {
      return (stub.*method)(context, request, &reply);
    });
  }
  // `make(stub, context)` with a fresh context.
  grpc::Status call_stub(const std::function<grpc::Status(kvapi::ApiCalls&, grpc::ClientContext*)>& make);

  int port() const { return port_; }

  // The service's state, for set-up and checks; hold service_mutex() while
  // the service runs.
  std::mutex& service_mutex() { return service_->mutex_; }
  PdMap& pds() { return service_->pds_; }
  DgMap& dgs() { return service_->dgs_; }
  std::vector<int>& dg_destroy_queue() { return service_->dg_destroy_queue_; }
  VdMarkMap& vd_marks() { return service_->vd_marks_; }
  std::map<int, VirtualDrive*>& cache_users() { return service_->cache_users_; }
  std::map<int, VirtualDrive*>& vd_caches() { return service_->vd_caches_; }
  // True while the service holds the GPU or the DMA space.
  bool holds_gpu() { return service_->gpu_ || service_->dma_space_; }
  int& pd_qp_nr() { return service_->pd_qp_nr_; }
  IPCPage* ipc_page() { return service_->ipc_; }
  // The gpu thread, the worker's steps and the report, driven by a test.
  IPCPage& ipc() { return *service_->ipc_; }
  std::shared_ptr<DMASpace> dma_space() { return service_->dma_space_; }
  std::shared_ptr<KernelInterface> kernel() { return service_->kernel_; }
  std::vector<std::shared_ptr<KalvoPhysicalDrive>>& new_members() { return service_->new_members_; }
  std::vector<std::shared_ptr<KalvoPhysicalDrive>>& removed_pds() { return service_->removed_pds_; }
  void kick(bool shutdown = false) {
    std::lock_guard<std::mutex> lock(service_mutex());
    service_->kick_gpu_thread(shutdown);
  }
  void periodic_step() {
    std::lock_guard<std::mutex> lock(service_mutex());
    service_->periodic_step();
  }
  void write_diag_report() { service_->write_diag_report(); }
  // Hold service_mutex() around it.
  bool handle_pd_added(const std::string& identity, bool from_driver) {
    return service_->handle_pd_added(identity, from_driver);
  }
  HotspareManager& hotspare_manager() { return service_->hotspare_manager_; }
  std::shared_ptr<GPUDevice> gpu() { return service_->gpu_; }
  // Held, it keeps the worker from finishing its wait between ticks.
  std::mutex& worker_wait_mutex() { return service_->worker_wait_mutex_; }
  // Ends the worker thread (the service's stop then finds it ended), so that
  // what the GPU reports is taken over only by the steps a case runs itself.
  void stop_worker() {
    {
      std::lock_guard<std::mutex> lock(service_->worker_wait_mutex_);
      service_->worker_running_ = false;
    }
    service_->worker_wake_cv_.notify_all();
    if (service_->worker_thread_handle_.joinable()) service_->worker_thread_handle_.join();
  }

  // Makes PDs of the first `n` NVMe controllers of the started service's
  // machine (stored records, drives bound and set up) and puts them into
  // pds(); returns their PD ids in controller order. Takes the service mutex.
  std::vector<int> add_nvme_pds(int n);
  // The PD of `pd_id` in pds(), or null; hold service_mutex() while the
  // service runs.
  std::shared_ptr<KalvoPhysicalDrive> pd_by_id(int pd_id);

  // The singletons a case makes (GPU, event store, LED manager, stores) are
  // reset when it ends, so the next case starts from nothing.
  std::optional<ProcessGlobals> globals_{std::in_place};
  machine::Machine machine_;
  std::shared_ptr<KalvoHandle> handle_;
  std::shared_ptr<KalvoConfig> config_;
  std::unique_ptr<KalvoService> service_;
  std::unique_ptr<AdministratorApi> api_;  // serves service_ as administrators are
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<kvapi::ApiCalls> stub_;
  int init_status_ = 1;

 private:
  // Loads the stored configuration, makes the service object and serves it.
  void serve(bool init_service);

  int port_ = 0;
};

}  // namespace kalvo::testing
