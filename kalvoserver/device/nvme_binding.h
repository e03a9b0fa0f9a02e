// Moving NVMe controllers between Windows' own NVMe driver and the product's
// kernel driver. A controller serves one of them at a time: binding moves it
// to the product driver (so the driver's requests for it can follow),
// unbinding gives it back as a plain Windows disk.
//
// Each move of bind_nvme, unbind_nvme and unbind_nvme_by_path runs under one
// process-wide binding lock, inside a fixed bracket of commands run through
// the command interpreter (results ignored):
//   diskperf.exe -N, taskkill of Task Manager and of the WMI performance
//   adapter, the driver move, diskperf.exe -Y.
// So moves by different threads follow one another and never interleave.
// Controllers are found by NQN among those of one driver with
// get_devpath_by_nqn and kalvo_os_nvme_list (device/nvme_identity.h).
#pragma once

#include <string>
#include <vector>

namespace kalvo {

// 0 when the controller with this NQN is on the product driver afterwards
// (also when it already was); the negative lookup result when no controller
// has that NQN; otherwise the result of switch_nvme_driver.
int bind_nvme(const std::string& nqn);
// bind_nvme for a caller that has looked the NQN up among the inbox driver's
// controllers already: `found` is that lookup's result and `path` its answer.
// When the controller is on the product driver already, `bound_path` (if
// given) receives its path there, which the lookup for it just found.
int bind_nvme_found(const std::string& nqn, int found, const std::string& path, std::string* bound_path);

// The negative lookup result when no controller on the product driver has
// this NQN; otherwise the result of switch_nvme_driver.
int unbind_nvme(const std::string& nqn);

// Unbinds the controller at `path` (a storage-port interface path); the NQN
// only names it in the log. Returns the result of switch_nvme_driver.
int unbind_nvme_by_path(const std::string& nqn, const std::string& path);

// Moves the controller at the storage-port interface `path` to the product
// driver (`bind`) or to the inbox driver, through the device's compatible
// drivers and DiInstallDevice. 0 when the controller is on the wanted driver
// afterwards (a restart the installation asks for is only logged); -2 when
// the device information set or the interface cannot be had, or no
// compatible driver is the wanted one; -22 when a device property, the
// driver list or the installation fails. Takes no lock: callers hold the
// binding lock.
int switch_nvme_driver(const std::u16string& path, bool bind);

// Moves every controller on the product driver whose NQN is not among
// `configured_nqns` back to the inbox driver, in ascending path order, while
// holding the binding lock (no command bracket). Always 0.
int unbind_unconfigured_nvme(const std::vector<std::string>& configured_nqns);

// How many threads are waiting for the binding lock right now (lets tests
// see a move queued behind another).
int binding_lock_waiters();

}  // namespace kalvo
