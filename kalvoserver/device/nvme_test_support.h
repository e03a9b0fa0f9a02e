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
  void omit_product_driver(bool omit) { options_->omit_product = omit; }
  // The inbox driver's INF is listed at this path instead of its usual one.
  void move_inbox_inf(std::u16string path) { options_->inbox_inf = std::move(path); }

 private:
  struct Options {
    bool omit_product = false;
    std::u16string inbox_inf;
  };
  std::shared_ptr<Options> options_ = std::make_shared<Options>();
  int provider_ = 0;
  int catalogue_ = 0;
  NvmeControllerLookups previous_;
};

}  // namespace kalvo::testing
