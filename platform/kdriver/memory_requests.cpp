// The driver's DMA memory, version and CPU count; the security requests are
// not supported yet.
#include <algorithm>
#include <cstring>
#include <set>

#include "kdriver/bytes.h"
#include "kdriver/dma_arena.h"
#include "kdriver/handlers.h"
#include "machine/machine.h"

namespace kalvo::kdriver {

using win::DWORD;

namespace {

// The NUMA nodes with pools: node 0 and every node a controller sits on.
std::vector<std::uint32_t> numa_nodes(const machine::Machine& m) {
  std::set<std::uint32_t> nodes{0};
  for (const auto& c : m.nvme) nodes.insert(static_cast<std::uint32_t>(c.numa_node));
  return {nodes.begin(), nodes.end()};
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

DWORD sec_send(Call& c) {
  // 12-byte header, the data, 4 zero bytes.
  return c.in < 16 ? win::ERROR_INVALID_PARAMETER : win::ERROR_NOT_SUPPORTED;
}

DWORD sec_recv(Call&) { return win::ERROR_NOT_SUPPORTED; }

}  // namespace kalvo::kdriver
