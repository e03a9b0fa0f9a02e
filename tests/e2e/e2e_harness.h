// The real programs on a fresh simulated machine, as an administrator uses
// them: kalvo-sim builds the machine and starts kalvo_server under the
// simulated service manager on a free loopback port; kalvoctl runs as a
// process against it. Every case gets its own system root.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "machine/machine.h"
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
  // Starts `kalvo_server debug` as a child of this process (it listens on
  // the debug port, 50056, which the tool then talks to) and waits until it
  // is ready; the pid of the process, which the caller ends and reaps.
  int start_debug_service();
  // Starts `kalvo_server -p PORT` as the simulated service manager does, but
  // as a child of this process, so the test sees how it ends; waits until it
  // is ready. Controls reach it as usual (kalvo-sim service stop). The pid,
  // which the caller ends and reaps.
  int start_service_child();
  // Stops it (kalvo-sim service stop) and checks the orderly end.
  void stop_service();
  bool service_ready();

  // kalvoctl `args`; the test fails unless it exits 0.
  ProgramResult ctl_ok(const std::vector<std::string>& args);
  // The NQNs of the NVMe drives `list nvme_drive` offers, in its order.
  std::vector<std::string> free_nvme_nqns();
  // The JSON `Result` of every object list (nd, pd, dg, vd), keyed by object.
  nlohmann::json all_lists();
  // The entry of `list pd` (`list dg`) with this id; null when there is none.
  nlohmann::json pd(int id);
  nlohmann::json dg(int id);
  // The NVMe controller behind physical drive `pd_id`, found by its NQN; the
  // test fails when there is none.
  machine::NvmeController controller_of(int pd_id);
  // The kernel driver's instance of that controller (what the GPU's kernels
  // report drives by); -1, and the test fails, when there is none.
  int instance_of(int pd_id);
  // The disk of the virtual drive `vd_id` of group `dg_id`; empty, and the
  // test fails, when there is no such drive.
  std::string disk_of_vd(int dg_id, int vd_id);
  // Repeats `probe` every 20 ms until it holds; fails the test after `limit`.
  void wait_for(const std::string& what, const std::function<bool()>& probe,
                std::chrono::seconds limit = std::chrono::seconds(60));
  // Repeats `probe` every 20 ms until it holds, for a long piece of work
  // that reports how far it got: fails the test once what `progress` returns
  // stayed the same for `stalled`, however long the work as a whole takes on
  // a busy machine (up to `limit`).
  void wait_while_moving(const std::string& what, const std::function<bool()>& probe,
                         const std::function<std::string()>& progress,
                         std::chrono::seconds stalled = std::chrono::seconds(60),
                         std::chrono::seconds limit = std::chrono::seconds(480));

  // Holds the next call of `call` whose detail contains `match`: a hang entry
  // of the fault table with two counts, of which the arriving call takes one
  // and then waits while the other stays. wait_until_held returns once the
  // count was taken, so the call is known to be held without any sleep.
  void hold_call(const std::string& call, const std::string& match);
  void wait_until_held(const std::string& call, const std::string& match,
                       std::chrono::seconds limit = std::chrono::seconds(60));
  // Ends the service process with SIGKILL (no orderly stop) and waits until
  // it is gone.
  void kill_service();
  int service_pid() const { return pid_; }

  int port() const { return port_; }
  std::string program(const std::string& name) const;  // a program of the installation's bin folder
  std::string conf_path() const;                       // kalvo.conf of the installation

  // Physical drives of the first `n` NVMe drives the tool offers, by NQN.
  void create_pds(int n);
  // Waits until no drive group initialises, rebuilds or resynchronises.
  void wait_until_groups_settle();
  // The events of the whole run: the service's clock runs sped up, so its
  // events carry times ahead of this host's.
  ProgramResult list_all_events(const std::vector<std::string>& more = {});
  // The disk behind a virtual drive's device path ("\\.\PHYSICALDRIVE3": "3").
  static std::string disk_of(const std::string& device_path);
  // Bytes through a disk of the machine (kalvo-sim disk-write, disk-read).
  void disk_write(const std::string& disk, std::uint64_t offset, const std::string& bytes);
  std::string disk_read(const std::string& disk, std::uint64_t offset, std::uint64_t length);

  // The time scale the programs run at: real time. The drives' commands
  // have deadlines in the platform's time, which a sped-up clock lets run out
  // on a loaded host: the GPU then reports healthy members failed during an
  // initialisation or a rebuild.
  static constexpr const char* kTimeScale = "KALVO_TIME_SCALE=1";

 private:
  int nvme_;
  std::string nvme_size_;
  int port_ = 0;
  int pid_ = 0;
  bool running_ = false;
};

// A loopback port nobody listens on right now.
int free_loopback_port();
// Whether the service on `port` answers ServiceStatus with ready.
bool service_ready(int port);

}  // namespace kalvo::e2e
