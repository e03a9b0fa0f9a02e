#include "kdriver/control_device.h"

#include <fmt/format.h>

#include "clock/clock.h"
#include "kdriver/bytes.h"
#include "kdriver/dma_arena.h"
#include "kdriver/handlers.h"
#include "kdriver/requests.h"
#include "machine/faults.h"

namespace kalvo::kdriver {

using win::DWORD;

namespace {

constexpr DWORD kAny = 0xFFFFFFFFu;  // the handler checks this length itself

// The text a fault entry's match is compared with.
enum class Detail { kNone, kNqnAt0, kNqnAt76, kInstanceAt0, kInstanceAt4 };

struct Request {
  DWORD code;
  DWORD in;    // exact input length, or kAny
  DWORD out;   // exact output length, or kAny
  bool pends;  // answered as pending: the request does device work
  Detail detail;
  Handler handler;
};

constexpr Request kRequests[] = {
    {kGetDmaPool, 0, 4264, false, Detail::kNone, get_dma_pool},
    {kMapPhys, 24, 24, false, Detail::kNone, map_phys},
    {kUnmapPhys, 24, 0, false, Detail::kNone, unmap_phys},
    {kGetPreallocMem, 0, 43840, false, Detail::kNone, get_prealloc_mem},
    {kNvmeQueryInfo, 384, 384, true, Detail::kNqnAt76, nvme_query_info},
    {kPciNvmeDealloc, 4, 0, true, Detail::kInstanceAt0, pci_nvme_dealloc},
    {kPciNvmeReset, 8, 0, true, Detail::kInstanceAt4, pci_nvme_reset},
    {kAllocId, 0, 4, false, Detail::kNone, alloc_id},
    {kFreeId, 4, 0, false, Detail::kInstanceAt0, free_id},
    {kBlkCreate, 776, 776, true, Detail::kNone, blk_create},
    {kBlkDestroy, 4, 0, true, Detail::kInstanceAt0, blk_destroy},
    {kBlkReset, 8, 0, true, Detail::kInstanceAt4, blk_reset},
    {kGetCpuNr, 0, 4, false, Detail::kNone, get_cpu_nr},
    {kDblfwSetup, 12, 0, false, Detail::kInstanceAt0, dblfw_setup},
    {kDblfwClear, 4, 0, false, Detail::kInstanceAt0, dblfw_clear},
    {kGetVersion, 0, 64, false, Detail::kNone, get_version},
    {kForcekmemSet, 223, 0, false, Detail::kNqnAt0, forcekmem_set},
    {kPciInternalIo, kAny, kAny, true, Detail::kInstanceAt4, pci_internal_io},
    {kSecSend, kAny, 0, true, Detail::kInstanceAt0, sec_send},
    {kSecRecv, 16, kAny, true, Detail::kInstanceAt0, sec_recv},
    {kPdSetDgid, 228, 0, false, Detail::kNqnAt0, pd_set_dgid},
    {kPciNvmeCtrlerDisable, 4, 0, true, Detail::kInstanceAt0, pci_nvme_ctrler_disable},
};

// The requests that travel in the service-request envelope, by payload size.
struct EnvelopeRequest {
  DWORD code;
  DWORD payload;
  Handler handler;
};

constexpr EnvelopeRequest kEnvelopeRequests[] = {
    {kDgCreate, 16, dg_create},   {kDgDestroy, 4, dg_destroy}, {kDgReset, 4, dg_reset},
    {kVdCreate, 392, vd_create},  {kVdDestroy, 4, vd_destroy}, {kVdResume, 8, vd_resume},
};

constexpr DWORD kEnvelopeOverhead = 16;  // sub-code, payload length, 8 trailing bytes

template <typename T, std::size_t N>
const T* find(const T (&table)[N], DWORD code) {
  for (const T& r : table)
    if (r.code == code) return &r;
  return nullptr;
}

bool fits(DWORD wanted, DWORD given) { return wanted == kAny || wanted == given; }

std::string detail_of(Detail d, const std::uint8_t* b, DWORD in) {
  switch (d) {
    case Detail::kNqnAt0: return get_text(b, 0, std::min<DWORD>(in, 224));
    case Detail::kNqnAt76: return get_text(b, 76, 223);
    case Detail::kInstanceAt0: return in >= 4 ? fmt::format("instance {}", get_u32(b, 0)) : "";
    case Detail::kInstanceAt4: return in >= 8 ? fmt::format("instance {}", get_u32(b, 4)) : "";
    case Detail::kNone: break;
  }
  return {};
}

win::DeviceObject::Answer handle(ControlDevice& device, Handler handler, std::uint8_t* buffer, DWORD in, DWORD out,
                                 bool pends) {
  Call call{device, buffer, in, out};
  DWORD error = handler(call);
  return {error, error == win::ERROR_SUCCESS ? call.returned : 0, pends};
}

// Runs one checked request: a fault entry for its code comes first. A hung
// request waits in the call until its entry is removed. A delayed
// request that does device work completes later, after delay_ms of machine
// time (with the entry's error when it has one); one that does none answers
// late, in the call.
win::DeviceObject::Answer run(ControlDevice& device, DWORD code, bool pends, const std::string& detail,
                              Handler handler, std::uint8_t* buffer, DWORD in, DWORD out) {
  const std::string call = fmt::format("DeviceIoControl:0x{:05X}", code);
  if (auto fault = machine::take_fault_entry(call, detail)) {
    if (fault->mode == "fail" && fault->error != 0) return {fault->error, 0, pends};
    // A driver that does not answer: the call is held while the entry stays
    // in the table, then goes on as usual.
    if (fault->mode == "hang") machine::hang_while_fault(call, detail);
    if (fault->mode == "delay") {
      auto late = [&device, handler, buffer, in, out, pends, error = fault->error,
                   delay = static_cast<std::uint64_t>(std::max(fault->delay_ms, 0))]() -> win::DeviceObject::Answer {
        platform::sleep_ms(delay);
        if (error != 0) return {error, 0, pends};
        return handle(device, handler, buffer, in, out, pends);
      };
      if (!pends) return late();
      return {win::ERROR_SUCCESS, 0, true, late};
    }
    if (fault->mode == "not_ready" && code == kNvmeQueryInfo) handler = nvme_query_not_ready;
    if (fault->mode == "not_ready" && code == kSecRecv) handler = sec_recv_not_ready;
  }
  return handle(device, handler, buffer, in, out, pends);
}

}  // namespace

win::DeviceObject::Answer ControlDevice::control(DWORD code, std::uint8_t* buffer, DWORD in, DWORD out) {
  if (code == kMiniportProcessServiceIrp) {
    if (in != out || in < kEnvelopeOverhead) return {win::ERROR_INVALID_PARAMETER, 0, false};
    const EnvelopeRequest* r = find(kEnvelopeRequests, get_u32(buffer, 0));
    if (!r) return {win::ERROR_INVALID_FUNCTION, 0, false};
    if (get_u32(buffer, 4) != r->payload || in != kEnvelopeOverhead + r->payload)
      return {win::ERROR_INVALID_PARAMETER, 0, false};
    // The buffer goes back as it is.
    auto whole_buffer = [out](Answer a) {
      if (a.error == win::ERROR_SUCCESS) a.returned = out;
      return a;
    };
    Answer a = run(*this, r->code, true, {}, r->handler, buffer, in, out);
    if (a.rest) a.rest = [rest = std::move(a.rest), whole_buffer] { return whole_buffer(rest()); };
    return whole_buffer(std::move(a));
  }
  const Request* r = find(kRequests, code);
  if (!r) return {win::ERROR_INVALID_FUNCTION, 0, false};
  if (!fits(r->in, in) || !fits(r->out, out)) return {win::ERROR_INVALID_PARAMETER, 0, false};
  return run(*this, code, r->pends, detail_of(r->detail, buffer, in), r->handler, buffer, in, out);
}

std::uint64_t ControlDevice::map(std::uint64_t physical, std::uint64_t length) {
  std::uint8_t* host = host_address(physical, length);
  if (!host) return 0;
  Mapping m{physical, reinterpret_cast<std::uintptr_t>(host), length};
  std::lock_guard lock(mutex_);
  mappings_.push_back(m);
  return m.virtual_address;
}

bool ControlDevice::unmap(const Mapping& mapping) {
  std::lock_guard lock(mutex_);
  for (auto it = mappings_.begin(); it != mappings_.end(); ++it) {
    if (*it == mapping) {
      mappings_.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<ControlDevice::Mapping> ControlDevice::mappings() const {
  std::lock_guard lock(mutex_);
  return mappings_;
}

}  // namespace kalvo::kdriver
