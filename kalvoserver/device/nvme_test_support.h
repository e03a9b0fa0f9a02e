// A test stand-in for the NVMe controller family of the device tree: every
// controller of the machine as a device with its driver description, driver
// INF and one storage-port interface, bound as state.json says, with the
// machine's NVMe driver catalogue, and the NQN lookups the binding uses
// answered from machine.yaml (no Identify commands).
#pragma once

#include <memory>
#include <string>

#include "device/nvme_binding.h"

namespace kalvo::testing {

class NvmeControllerStandIn {
 public:
  NvmeControllerStandIn();
  ~NvmeControllerStandIn();
  NvmeControllerStandIn(const NvmeControllerStandIn&) = delete;
  NvmeControllerStandIn& operator=(const NvmeControllerStandIn&) = delete;

  static std::string storage_port_path(const std::string& bdf);
  static std::u16string instance_id(const std::string& bdf);

  // The controllers' compatible-driver lists leave out the product driver.
  void omit_product_driver(bool omit) { *omit_product_ = omit; }

 private:
  std::shared_ptr<bool> omit_product_ = std::make_shared<bool>(false);
  int provider_ = 0;
  int catalogue_ = 0;
  NvmeControllerLookups previous_;
};

}  // namespace kalvo::testing
