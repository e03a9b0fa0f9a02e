// The product kernel driver's request codes, as the driver defines them:
// CTL_CODE(FILE_DEVICE_CONTROLLER, 0x900 + n, METHOD_BUFFERED, FILE_ANY_ACCESS),
// and the StorPort request that carries the drive-group and virtual-drive
// requests in a service-request envelope.
#pragma once

#include "win/device_io.h"
#include "win/types.h"

namespace kalvo::kdriver {

using win::DWORD;

constexpr DWORD request_code(DWORD n) {
  return win::ctl_code(win::FILE_DEVICE_CONTROLLER, 0x900 + n, win::METHOD_BUFFERED, win::FILE_ANY_ACCESS);
}

constexpr DWORD kGetDmaPool = request_code(0x00);
constexpr DWORD kMapPhys = request_code(0x01);
constexpr DWORD kUnmapPhys = request_code(0x02);
constexpr DWORD kGetPreallocMem = request_code(0x03);
constexpr DWORD kNvmeQueryInfo = request_code(0x04);
constexpr DWORD kPciNvmeDealloc = request_code(0x05);
constexpr DWORD kPciNvmeReset = request_code(0x06);
constexpr DWORD kAllocId = request_code(0x07);
constexpr DWORD kFreeId = request_code(0x08);
constexpr DWORD kBlkCreate = request_code(0x09);
constexpr DWORD kBlkDestroy = request_code(0x0A);
constexpr DWORD kBlkReset = request_code(0x0B);
constexpr DWORD kDgCreate = request_code(0x0C);
constexpr DWORD kDgDestroy = request_code(0x0D);
constexpr DWORD kVdCreate = request_code(0x0E);
constexpr DWORD kVdDestroy = request_code(0x0F);
constexpr DWORD kVdResume = request_code(0x11);
constexpr DWORD kGetCpuNr = request_code(0x13);
constexpr DWORD kDgReset = request_code(0x15);
constexpr DWORD kDblfwSetup = request_code(0x16);
constexpr DWORD kDblfwClear = request_code(0x17);
constexpr DWORD kGetVersion = request_code(0x18);
constexpr DWORD kForcekmemSet = request_code(0x19);
constexpr DWORD kPciInternalIo = request_code(0x1B);
constexpr DWORD kSecSend = request_code(0x1D);
constexpr DWORD kSecRecv = request_code(0x1E);
constexpr DWORD kPdSetDgid = request_code(0x1F);
constexpr DWORD kPciNvmeCtrlerDisable = request_code(0x20);

constexpr DWORD kMiniportProcessServiceIrp = 0x4D038;

static_assert(kGetDmaPool == 0x42400 && kVdResume == 0x42444 && kPciNvmeCtrlerDisable == 0x42480);

// Limits the driver keeps.
constexpr DWORD kPdInstances = 32;      // PD instances 0-31, one pool for every drive kind
constexpr DWORD kDriveGroups = 4;       // drive-group ids 0-3
constexpr DWORD kMaxQueuesPerPd = 65;

}  // namespace kalvo::kdriver
