// A virtual drive: a contiguous range of a drive group's blocks that the
// kernel driver presents as a disk. Owned by value by its drive group (made by
// KalvoDriveGroup::create_vd); created in the kernel driver by start with its
// descriptor (vd_descriptor.h), resumed at every relaunch of the GPU kernels,
// destroyed by stop. It may carry a stripe cache: another virtual drive put in
// front of it through the device-mapper program (stripe_cache.cpp).
//
// Called with the service mutex held; no lock of its own.
#pragma once

#include <cstdint>
#include <string>

#include "device/disk_interfaces.h"
#include "device/kernel_interface.h"
#include "kalvoapi/kalvoapi.pb.h"

namespace kalvo {

class KalvoDriveGroup;

class VirtualDrive {
 public:
  // A drive of `dg` made from its record: not started, no cache links.
  VirtualDrive(KalvoDriveGroup* dg, const kvapi::VirtualDriveConfig& record, KernelInterface kernel);
  VirtualDrive(const VirtualDrive&) = delete;
  VirtualDrive& operator=(const VirtualDrive&) = delete;

  // 0 (also when it does nothing: already started, the group not active or
  // zero-initialising), or the request's non-zero result. -22 without a
  // request when the serial is not 1 to 16 hexadecimal digits or a text does
  // not fit its field.
  int start();
  // 0, or the request's negative result.
  int resume();
  // 0 (also when not started), or the request's non-zero result.
  int stop();

  // The cache drive's state when it is not optimal, else the group's.
  kvapi::DriveGroupState get_state() const;
  // 0, or -16 when the stripe-cache device of the drive is open.
  int check_busy() const;
  void warn_if_running() const;
  // "\\.\PHYSICALDRIVEn" of the drive's disk, its interface path when the
  // number cannot be read, "N/A" when no disk of the drive is there.
  std::string get_disk_path() const;
  // The same from a table of the disks present, read once for many drives.
  std::string get_disk_path(const OwnDiskTable& disks) const;

  // ---- the drive's disk (vd_disk.cpp); each logs its failure ----
  // Deletes the disk's partition layout.
  void clean_disk();
  // Switches the disk's read and write cache on.
  void enable_write_cache();
  // Makes the disk refuse writes until the attribute is cleared again.
  void set_read_only();

  // ---- stripe cache (stripe_cache.cpp) ----
  // What the drive's disk is reachable by: "= Stripe Cache =" on a cache
  // drive, the stripe-cache device of a cached drive ("" while it is not
  // set up), else the disk's name from `disks` ("N/A" without one).
  std::string get_cache_status(const OwnDiskTable& disks) const;
  // 0, -22 (links or starts missing), -19 (a disk did not appear), or the
  // failure of zeroing the cache head or of the command.
  int setup_stripe_cache(bool clear);
  // 0, -11 while dirty data remain (with `wait`), or the failure.
  int remove_stripe_cache(bool wait, double& progress);
  int start_cache_flush();
  // 0 with the flushed share in `ratio`, -22 for an output it cannot read, or
  // the command's failure.
  int get_cache_flush_progress(double& ratio) const;

  KalvoDriveGroup* dg;
  int dg_id;
  int vd_id;
  std::uint32_t vd_key;  // dg_id << 16 | vd_id: the drive's number in the driver
  std::uint64_t block_offset;
  std::uint64_t block_count;
  std::string nqn, model, serial, fw_rev;
  KernelInterface kernel;
  bool started = false;
  int exported = 0;
  std::uint64_t uuid;
  VirtualDrive* cache_vd = nullptr;   // the drive that caches this one
  VirtualDrive* cached_vd = nullptr;  // on a cache drive: the drive it serves
  bool dm_active = false;

 private:
  // Opens the drive's disk, issues `code` with `input` and closes it; logs
  // `failure` with the Windows error when the request fails.
  void disk_request(std::uint32_t code, const void* input, std::uint32_t input_length, const char* failure);
  // "dg<dg>vd<vd>": the stripe-cache device's name.
  std::string dm_name() const;
};

}  // namespace kalvo
