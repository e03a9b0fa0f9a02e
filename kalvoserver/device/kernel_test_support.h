// Test fixtures for the kernel interface: a scripted driver device whose
// answers a test sets, and a disk provider that shows the machine's SCSI disks
// with their PDO names under a second, test-named interface path (the machine's
// own disk devices, devices/storage_devices.h, show them as well).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/kalvo_handle.h"
#include "win/device_io.h"

namespace kalvo::testing {

// What the scripted device answers, and what it was sent.
struct Script {
  win::DWORD error = 0;       // the answer's error
  bool pending = false;       // answer as pending
  std::vector<std::uint8_t> output;  // copied to the start of the system buffer
  // Filled by the device:
  int requests = 0;
  win::DWORD code = 0;
  std::vector<std::uint8_t> input;
  win::DWORD output_length = 0;
};

// Registers a device opener for "\\.\ScriptedKdriver" while alive.
class ScriptedDriver {
 public:
  ScriptedDriver();
  ~ScriptedDriver();
  ScriptedDriver(const ScriptedDriver&) = delete;
  ScriptedDriver& operator=(const ScriptedDriver&) = delete;

  Script& script() { return *script_; }
  // A kernel handle opened for overlapped I/O on the scripted device.
  std::shared_ptr<KalvoHandle> open();

 private:
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  int opener_ = 0;
};

// Shows every SCSI disk of the machine as a disk device with one disk
// interface (path disk_interface_path) and its PDO name, while alive.
class ScsiDiskProvider {
 public:
  ScsiDiskProvider();
  ~ScsiDiskProvider();
  ScsiDiskProvider(const ScsiDiskProvider&) = delete;
  ScsiDiskProvider& operator=(const ScsiDiskProvider&) = delete;

  static std::string disk_interface_path(const std::string& disk_id);

 private:
  int provider_ = 0;
};

}  // namespace kalvo::testing
