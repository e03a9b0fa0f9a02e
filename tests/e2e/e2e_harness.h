// The real programs on a fresh simulated machine, as an administrator uses
// them: kalvo-sim builds the machine and starts kalvo_server under the
// simulated service manager on a free loopback port; kalvoctl runs as a
// process against it. Every case gets its own system root.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "program_run.h"
#include "sysroot.h"

namespace kalvo::e2e {

using testing::ProgramResult;

class E2eTest : public kalvo::testing::SysrootTest {
 protected:
  // The machine: `nvme` NVMe drives of `nvme_size` (kalvo-sim size text).
  explicit E2eTest(int nvme = 16, std::string nvme_size = "128M");

  void SetUp() override;
  void TearDown() override;

  // kalvo-sim with `args`; fails the test on a non-zero status unless `may_fail`.
  ProgramResult sim(const std::vector<std::string>& args, bool may_fail = false);
  // kalvoctl with `args` and --daemon-port of the running service.
  ProgramResult ctl(const std::vector<std::string>& args, const std::string& input = {});
  // kalvoctl `args` with "--format json": the parsed standard output (null
  // when it is no JSON; the test then fails).
  nlohmann::json ctl_json(const std::vector<std::string>& args);

  // Starts the service (kalvo-sim service start -- -p PORT) and waits until
  // ServiceStatus reports it ready.
  void start_service();
  // Stops it (kalvo-sim service stop) and checks the orderly end.
  void stop_service();
  bool service_ready();

  int port() const { return port_; }
  std::string program(const std::string& name) const;  // a program of the installation's bin folder
  std::string conf_path() const;                       // kalvo.conf of the installation

  // The time scale the programs run at: pauses and waits 20 times shorter.
  static constexpr const char* kTimeScale = "KALVO_TIME_SCALE=0.05";

 private:
  int nvme_;
  std::string nvme_size_;
  int port_ = 0;
  bool running_ = false;
};

// A loopback port nobody listens on right now.
int free_loopback_port();

}  // namespace kalvo::e2e
