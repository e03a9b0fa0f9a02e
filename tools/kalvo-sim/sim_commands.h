// The verbs of kalvo-sim. Each prints what it changed; a missing or broken
// machine raises MachineError (exit status 1).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "machine/faults.h"

namespace kalvo::sim {

// What `kalvo-sim gpu-report` scripts for the emulated GPU's kernels.
struct GpuReport {
  bool clear = false;
  std::vector<int> failed_pds, missing_pds;
  std::vector<std::string> dma_errors;  // INSTANCE:COUNT
  std::string hung_warp;                // GRID:BLOCK:WARP, or "none"
  std::string assertion;
};

// Applies the report to the machine's GPU scenario and prints the scenario.
int gpu_report(std::ostream& out, const GpuReport& report);

// The build folder of this program (install-programs' default).
std::string built_programs();
// The LED configuration tree the build copied (install-led-conf's default).
std::string built_led_conf();

class Commands {
 public:
  // Adds every verb with its options to the app.
  void attach(CLI::App& app);
  // Runs the verb that was parsed; returns the exit status.
  int run(std::ostream& out);

 private:
  void attach_led(CLI::App& app);
  void attach_gpu(CLI::App& app);
  void attach_storage(CLI::App& app);
  void attach_programs(CLI::App& app);
  void attach_faults(CLI::App& app);
  void attach_service(CLI::App& app);
  void attach_disk_io(CLI::App& app);
  // --wait S on a verb that queues device notifications: it returns once the
  // running service has handled them, or fails after S seconds.
  void add_wait_option(CLI::App* verb);
  int wait_for_service(std::ostream& out, std::uint64_t queued_before);

  std::function<int(std::ostream&)> chosen_;
  std::optional<double> wait_s_;
  int nvme_count_ = 8;
  std::string size_ = "4GiB";
  bool force_ = false;
  std::string build_dir_ = built_programs();
  std::string led_conf_ = built_led_conf();
  std::uint32_t event_code_ = 0;
  std::string event_nqn_;
  GpuReport gpu_report_;
  std::string disk_size_ = "1GiB";
  std::uint32_t lba_size_ = 512;
  int numa_node_ = 0;
  std::string driver_ = "inbox";
  std::string bdf_;
  std::string scsi_id_, scsi_vendor_ = "ATA", scsi_product_ = "Micron_5400", scsi_naa_;
  std::vector<std::string> smart_values_;
  std::string opal_key_;
  bool opal_locked_ = false;
  std::optional<int> opal_try_limit_;
  machine::Fault fault_;
  std::vector<std::string> service_args_;
  std::uint32_t service_control_ = 0;
  int disk_number_ = -1;
  std::uint64_t disk_offset_ = 0, disk_length_ = 0;
};

// Moves bytes between a stream and a disk of the machine (\\.\PhysicalDriveN)
// through the platform's disk calls: 0, or 1 after a message on `err`.
int disk_write(int disk, std::uint64_t offset, std::istream& in, std::ostream& out, std::ostream& err);
int disk_read(int disk, std::uint64_t offset, std::uint64_t length, std::ostream& out, std::ostream& err);

// One fault-table entry as `kalvo-sim fault` prints it.
std::string describe_fault(const machine::Fault& fault);

// Every verb with its options, as the usage line gives them.
extern const char* const kUsage;

// The text `kalvo-sim show` prints.
std::string describe_machine();

// The text `kalvo-sim slots` prints: each slot's indicators as its port's Slot
// Control holds them.
std::string describe_slots();

// Copies an LED configuration tree (with vendor.yaml at its top) into the
// machine's installation folder, replacing the one there.
int install_led_conf(std::ostream& out, const std::string& from);

}  // namespace kalvo::sim
