// The GPU kernels and the device variables the host names, by id: each
// backend maps an id to its own kernel entry or symbol. Kernel parameters and
// variable sizes are fixed here, so every backend checks a call the same way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <type_traits>

namespace kalvo::platform::gpu {

enum class KernelId : int {
  f81,            // set-up after the device tables are copied
  f78,            // set-up before a launch: IPCPage device address, CPU count
  f79,            // set-up before a launch: queue pairs per PD, primary block count
  f80,            // set-up before a launch
  gpu_nvme_main,  // the primary persistent grid: queue pairs per PD
  gpu_k2,         // the secondary persistent grid: CPU count
  read_ptr,       // two pointers to u32 (never launched)
  set_dbl,        // pointer to u32, u32 value (never launched)
};
constexpr int kKernelCount = 8;

enum class ParamKind : std::uint8_t { i32, u32, ptr };

struct KernelSignature {
  std::string_view name;
  int param_count;
  std::array<ParamKind, 2> params;
};

constexpr std::array<KernelSignature, kKernelCount> kKernelSignatures{{
    {"f81", 0, {}},
    {"f78", 2, {ParamKind::ptr, ParamKind::i32}},
    {"f79", 2, {ParamKind::i32, ParamKind::i32}},
    {"f80", 0, {}},
    {"gpu_nvme_main", 1, {ParamKind::i32}},
    {"gpu_k2", 1, {ParamKind::i32}},
    {"read_ptr", 2, {ParamKind::ptr, ParamKind::ptr}},
    {"set_dbl", 2, {ParamKind::ptr, ParamKind::u32}},
}};

constexpr const KernelSignature& kernel_signature(KernelId id) {
  return kKernelSignatures[static_cast<std::size_t>(id)];
}

// The arguments of one launch, in parameter order. Each is kept as the 64-bit
// pattern of its value; the kernel's signature says how wide it is.
class KernelArgs {
 public:
  KernelArgs() = default;
  template <typename... T>
  explicit KernelArgs(T... values) : count_(sizeof...(T)) {
    static_assert((std::is_integral_v<T> && ...), "kernel arguments are integers or device addresses");
    static_assert(sizeof...(T) <= 2, "no kernel takes more than two parameters");
    std::size_t i = 0;
    ((values_[i++] = static_cast<std::uint64_t>(values)), ...);
  }

  std::size_t size() const { return count_; }
  std::uint64_t raw(std::size_t i) const { return values_[i]; }

 private:
  std::array<std::uint64_t, 2> values_{};
  std::size_t count_ = 0;
};

// Device variables of the device code that the host reads or writes.
enum class DeviceVar : int {
  dma_pool,
  addr_offs,
  nvme_qps,
  kern_paddr_tbls,
  gpu_paddr_tbls,
  bar1_paddr_base,
  bar1_gaddr_base,
  bar1_page_nr,
  bar1_paddr_tbl,
  bar1_gaddr_pdprp,
  bar1_gaddr_pdp2p,
  bar1_counter_pages,
  globalPrintfBuffer,
  printfBufferPtr,
  printfBufferLength,
  cc_event_nr,
  cc_event_list,
  raid_pool_used,
  raid_cmd_pool,
  pjob_pool,
  lost_blocks,
};
constexpr int kDeviceVarCount = 21;

struct DeviceVarInfo {
  std::string_view name;
  std::size_t size;  // bytes, exactly as the device code declares it
};

constexpr std::array<DeviceVarInfo, kDeviceVarCount> kDeviceVars{{
    {"dma_pool", 4264},
    {"addr_offs", 4096},
    {"nvme_qps", 331776},
    {"kern_paddr_tbls", 1024},
    {"gpu_paddr_tbls", 1024},
    {"bar1_paddr_base", 8},
    {"bar1_gaddr_base", 8},
    {"bar1_page_nr", 8},
    {"bar1_paddr_tbl", 8},
    {"bar1_gaddr_pdprp", 8},
    {"bar1_gaddr_pdp2p", 8},
    {"bar1_counter_pages", 24},
    {"globalPrintfBuffer", 8},
    {"printfBufferPtr", 8},
    {"printfBufferLength", 4},
    {"cc_event_nr", 4},
    {"cc_event_list", 65536},
    {"raid_pool_used", 4},
    {"raid_cmd_pool", 4210688},
    {"pjob_pool", 136314904},
    {"lost_blocks", 196624},  // gpu/lost_blocks.h: LostBlockTable
}};

constexpr const DeviceVarInfo& device_var_info(DeviceVar v) {
  return kDeviceVars[static_cast<std::size_t>(v)];
}

}  // namespace kalvo::platform::gpu
