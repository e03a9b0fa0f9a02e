#include "service/testing/service_harness.h"

#include <filesystem>

#include <fmt/format.h>

#include "clock/clock.h"
#include "device/disk_table.h"
#include "device/install_paths.h"
#include "device/kernel_interface.h"
#include "drives/kalvo_version.h"
#include "gpu/gpu_api.h"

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
  stop();
  platform::gpu::reset_gpu_api();
  clear_system_disk_cache();
  platform::set_time_scale(1);
}

void ServiceHarness::start(bool init_service) {
  // The emulated GPU is made afresh on this case's machine.
  platform::gpu::reset_gpu_api();
  machine::init_machine(machine_, false);
  handle_ = open_kernel_interface();
  ASSERT_TRUE(handle_);
  auto kernel = std::make_shared<KernelInterface>(handle_);
  std::filesystem::create_directories(sysroot_.c("Program Files/Morvane/conf"));
  config_ = load_config(get_config_path(), static_cast<std::uint64_t>(get_running_version()));
  ASSERT_TRUE(config_);
  service_ = std::make_unique<KalvoService>(kernel, config_, 8);
  if (init_service) init_status_ = service_->init();
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  ASSERT_TRUE(server_);
  ASSERT_NE(port_, 0);
  stub_ = kvapi::KalvoAPI::NewStub(
      grpc::CreateChannel(fmt::format("127.0.0.1:{}", port_), grpc::InsecureChannelCredentials()));
}

void ServiceHarness::stop() {
  if (server_) server_->Shutdown();
  if (service_) service_->shutdown();
  stub_.reset();
  server_.reset();
  service_.reset();
}

}  // namespace kalvo::testing
