// What the kernel driver remembers across processes, kept in state.json under
// "kdriver" and changed only inside machine::update_state:
//   "instances":       "N" -> {"kind": "nvme", "bdf": ...} | {"kind": "block",
//                      "disk": <scsi id or "nvme:<bdf>/<nsid>">, "queues": n,
//                      "creator": <pid of the process that created it>} |
//                      {"kind": "id"}
//   "drive_groups":    "D" -> {"blocks": n, "resets": n}
//   "virtual_drives":  "<key>" -> {"descriptor": <hex of the 392 bytes>,
//                      "resumes": n, "optimal": bool}
//   "forcekmem":       [NQN, ...]
//   "pd_dgid":         NQN -> drive-group id
//   "doorbell_forwarding": "N" -> {"queues": n, "dg": d}
//   "disabled":        "N" -> true
// An NVMe instance belongs to its controller while the controller is present
// and bound to the product driver; reconcile() gives back the others, so the
// binding code only has to change the controller's driver in state.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "machine/machine.h"

namespace kalvo::kdriver {

struct Instance {
  std::string kind;  // "nvme", "block" or "id"
  std::string bdf;   // nvme: the controller
  std::string disk;  // block: the disk it wraps (a SCSI disk id, or "nvme:<bdf>/<nsid>")
  std::uint32_t queues = 0;  // block: the I/O queue pairs asked for at its creation
};

class DriverState {
 public:
  // Works on state["kdriver"] of `state`, which must outlive this object.
  explicit DriverState(nlohmann::json& state);
  // Reads state["kdriver"] of `state`, which must outlive the view, and
  // never changes it: only the const members can be called.
  static const DriverState view(const nlohmann::json& state);

  // Gives back the instances of controllers that left the product driver or
  // the machine, with their marks.
  void reconcile(const machine::Machine& m);
  // True when reconcile(m) would give nothing back.
  bool reconciled(const machine::Machine& m) const;
  // Whether any PD instance is left that a drive group's member could be: a
  // controller still present and bound, a block device or an id. The driver
  // does not record which instances serve which group, so without any
  // instance it knows that no group has a member to serve its virtual drives.
  bool holds_member_instance(const machine::Machine& m) const;

  std::optional<Instance> instance(std::uint32_t n) const;
  // The lowest free instance, now taken by `what`; nullopt when all 32 are used.
  std::optional<std::uint32_t> take_instance(const Instance& what);
  void release_instance(std::uint32_t n);
  std::optional<std::uint32_t> find_instance(const std::string& kind, const std::string& owner) const;

  nlohmann::json& section(const char* name);  // an object member of "kdriver", made on first use
  bool has(const char* section, const std::string& key) const;

 private:
  DriverState(nlohmann::json* root, const nlohmann::json& state);
  std::vector<std::uint32_t> unbound_instances(const machine::Machine& m) const;
  nlohmann::json& mutable_root();

  nlohmann::json* root_;  // null in a view
  const nlohmann::json& read_root_;
  const nlohmann::json& state_;
};

// True when the controller is present and bound to the product driver.
bool on_product_driver(const nlohmann::json& state, const machine::NvmeController& c);

}  // namespace kalvo::kdriver
