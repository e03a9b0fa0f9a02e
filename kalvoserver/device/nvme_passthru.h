// NVMe admin commands carried by the storage property requests, for devices
// still served by Windows' own storage stack: Identify Controller / Namespace,
// the SMART / Health log page, Get and Set Features and a whole-device
// deallocate. The handle forms run one synchronous request; the path forms
// open the device, run one command and close it. Every failure is logged where
// it happens and returned; the caller's area is written only on success.
#pragma once

#include <cstdint>
#include <string>

#include "win/types.h"

namespace kalvo {

constexpr std::size_t kNvmeIdentifySize = 4096;
constexpr std::size_t kNvmeSmartLogSize = 512;
constexpr std::uint32_t kNvmeFeatureVolatileWriteCache = 6;

// Capability bits of nvme_identify_by_path.
constexpr std::uint64_t kNvmeCapNamespaceManagement = 0x01;
constexpr std::uint64_t kNvmeCapDatasetManagement = 0x02;
constexpr std::uint64_t kNvmeCapDeallocReadsZero = 0x04;
constexpr std::uint64_t kNvmeCapWriteZeroes = 0x08;
constexpr std::uint64_t kNvmeCapCompare = 0x10;
constexpr std::uint64_t kNvmeCapVolatileWriteCache = 0x20;

// 0, -12 no memory, -22 request failed or answer not valid.
int nvme_identify_ctrl(win::HANDLE device, std::uint8_t* data);
int nvme_identify_ns(win::HANDLE device, std::uint32_t nsid, std::uint8_t* data);
int nvme_get_smart(win::HANDLE device, std::uint8_t* data);
// 0, -5 request failed, -12, -22 answer not valid.
int nvme_get_feature(win::HANDLE device, std::uint32_t feature, std::uint32_t cdw11, std::uint32_t& dword0);
int nvme_set_feature(win::HANDLE device, std::uint32_t feature, std::uint32_t cdw11);
// Deallocates the whole device. 0, -12, -22.
int nvme_dealloc(win::HANDLE device);

// Open the path, run the command, close. An open failure is the negated
// Windows error.
int nvme_identify_by_path(const std::string& path, std::uint64_t& capabilities);
int nvme_get_smart_by_path(const std::string& path, std::uint8_t* data);
int nvme_get_feature_by_path(const std::string& path, bool& cache_enabled);
int nvme_set_feature_by_path(const std::string& path, bool cache_enabled);
int nvme_dealloc_by_path(const std::string& path);

}  // namespace kalvo
