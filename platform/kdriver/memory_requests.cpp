// The driver's DMA memory, version and CPU count, and the security requests
// that reach an NVMe drive's security protocol (kdriver/opal_drive.h).
#include <algorithm>
#include <cstring>
#include <set>

#include "kdriver/bytes.h"
#include "kdriver/dma_arena.h"
#include "kdriver/driver_state.h"
#include "kdriver/handlers.h"
#include "kdriver/opal_drive.h"
#include "machine/machine.h"
#include "machine/state.h"

namespace kalvo::kdriver {

using win::DWORD;

namespace {

// The NUMA nodes with pools: node 0 and every node a controller sits on.
std::vector<std::uint32_t> numa_nodes(const machine::Machine& m) {
  std::set<std::uint32_t> nodes{0};
  for (const auto& c : m.nvme) nodes.insert(static_cast<std::uint32_t>(c.numa_node));
  return {nodes.begin(), nodes.end()};
}

// The controller behind an NVMe instance of the driver, or the request's error.
DWORD nvme_controller_of(std::uint32_t instance, machine::NvmeController* out) {
  const machine::Machine m = machine::load_machine();
  nlohmann::json state = machine::read_state();
  DriverState d(state);
  d.reconcile(m);
  auto inst = d.instance(instance);
  if (!inst) return win::ERROR_DEVICE_NOT_CONNECTED;
  if (inst->kind != "nvme") return win::ERROR_NOT_SUPPORTED;
  for (const auto& c : m.nvme) {
    if (c.bdf != inst->bdf) continue;
    *out = c;
    return win::ERROR_SUCCESS;
  }
  return win::ERROR_DEVICE_NOT_CONNECTED;
}

}  // namespace

DWORD get_dma_pool(Call& c) {
  std::vector<std::uint8_t> record = dma_pool_record(numa_nodes(machine::load_machine()));
  if (record.size() != c.out) return win::ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(c.buffer, record.data(), record.size());
  c.returned = c.out;
  return win::ERROR_SUCCESS;
}

DWORD get_prealloc_mem(Call& c) {
  for (std::uint32_t i = 0; i < kPreallocEntries; ++i) put_u64(c.buffer, 8 * i, prealloc_address(i));
  c.returned = c.out;
  return win::ERROR_SUCCESS;
}

DWORD map_phys(Call& c) {
  std::uint64_t va = c.device.map(get_u64(c.buffer, 0), get_u64(c.buffer, 16));
  if (va == 0) return win::ERROR_INVALID_PARAMETER;
  put_u64(c.buffer, 8, va);
  c.returned = c.out;
  return win::ERROR_SUCCESS;
}

DWORD unmap_phys(Call& c) {
  ControlDevice::Mapping m{get_u64(c.buffer, 0), get_u64(c.buffer, 8), get_u64(c.buffer, 16)};
  return c.device.unmap(m) ? win::ERROR_SUCCESS : win::ERROR_INVALID_PARAMETER;
}

DWORD get_cpu_nr(Call& c) {
  put_u32(c.buffer, 0, static_cast<std::uint32_t>(machine::load_machine().identity.cpu_count));
  c.returned = c.out;
  return win::ERROR_SUCCESS;
}

DWORD get_version(Call& c) {
  put_text(c.buffer, 0, c.out, machine::load_machine().kdriver.version, '\0');
  c.returned = c.out;
  return win::ERROR_SUCCESS;
}

// Input: instance, protocol, 0, ComID, data length, the data, 4 zero bytes.
DWORD sec_send(Call& c) {
  if (c.in < 16 || get_u32(c.buffer, 8) != c.in - 16) return win::ERROR_INVALID_PARAMETER;
  machine::NvmeController controller;
  if (DWORD e = nvme_controller_of(get_u32(c.buffer, 0), &controller)) return e;
  std::uint16_t comid;
  std::memcpy(&comid, c.buffer + 6, 2);
  return opal_security_send(controller, c.buffer[4], comid, c.buffer + 12, c.in - 16);
}

// Input: instance, protocol, 0, ComID and 8 zero bytes; the output is the data.
DWORD sec_recv(Call& c) {
  if (c.out == 0) return win::ERROR_INVALID_PARAMETER;
  machine::NvmeController controller;
  if (DWORD e = nvme_controller_of(get_u32(c.buffer, 0), &controller)) return e;
  std::uint16_t comid;
  std::memcpy(&comid, c.buffer + 6, 2);
  const std::uint8_t protocol = c.buffer[4];
  DWORD e = opal_security_receive(controller, protocol, comid, c.buffer, c.out);
  if (!e) c.returned = c.out;
  return e;
}

DWORD sec_recv_not_ready(Call& c) {
  std::memset(c.buffer, 0, c.out);
  c.returned = c.out;
  return win::ERROR_SUCCESS;
}

}  // namespace kalvo::kdriver
