// Storage requests and volume calls shaped like their Windows namesakes: the
// IOCTL codes and the record layouts the storage stack answers with, the NUMA
// node of a device handle, the Windows directory and the volume enumeration.
// The answers come from the machine's storage devices (devices/storage_devices.h).
//
// Every call can be made to fail through the fault table under its Windows
// name ("GetWindowsDirectoryW", "FindFirstVolumeW", ...); the device requests
// fail under "DeviceIoControl:0xCODE" (five upper-case hexadecimal digits)
// with the device path as detail; a property query's detail also names the
// property ("<path> property 2").
#pragma once

#include <cstdint>

#include "win/types.h"

namespace kalvo::win {

constexpr DWORD IOCTL_STORAGE_QUERY_PROPERTY = 0x2D1400;
constexpr DWORD IOCTL_STORAGE_SET_PROPERTY = 0x2D93FC;
constexpr DWORD IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES = 0x2D9404;
constexpr DWORD IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x2D1080;
constexpr DWORD IOCTL_DISK_GET_LENGTH_INFO = 0x7405C;
constexpr DWORD IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x560000;
constexpr DWORD IOCTL_STORAGE_READ_CAPACITY = 0x2D5140;
constexpr DWORD IOCTL_DISK_DELETE_DRIVE_LAYOUT = 0x7C100;
constexpr DWORD IOCTL_DISK_SET_CACHE_INFORMATION = 0x7C0D8;
constexpr DWORD IOCTL_DISK_SET_DISK_ATTRIBUTES = 0x7C0F4;

// The input of IOCTL_DISK_SET_CACHE_INFORMATION.
struct DISK_CACHE_INFORMATION {
  std::uint8_t ParametersSavable = 0;
  std::uint8_t ReadCacheEnabled = 0;
  std::uint8_t WriteCacheEnabled = 0;
  DWORD ReadRetentionPriority = 0;
  DWORD WriteRetentionPriority = 0;
  std::uint16_t DisablePrefetchTransferLength = 0;
  std::uint8_t PrefetchScalar = 0;
  std::uint16_t Minimum = 0;  // the prefetch union: scalar or block limits
  std::uint16_t Maximum = 0;
  std::uint16_t MaximumBlocks = 0;
};
static_assert(sizeof(DISK_CACHE_INFORMATION) == 24);

// The input of IOCTL_DISK_SET_DISK_ATTRIBUTES.
constexpr std::uint64_t DISK_ATTRIBUTE_READ_ONLY = 2;
struct SET_DISK_ATTRIBUTES {
  DWORD Version = sizeof(SET_DISK_ATTRIBUTES);
  std::uint8_t Persist = 0;
  std::uint8_t Reserved1[3] = {};
  std::uint64_t Attributes = 0;
  std::uint64_t AttributesMask = 0;
  DWORD Reserved2[4] = {};
};
static_assert(sizeof(SET_DISK_ATTRIBUTES) == 40);

// What IOCTL_STORAGE_READ_CAPACITY answers: the disk's block length, its
// number of blocks and its length in bytes.
struct STORAGE_READ_CAPACITY {
  DWORD Version = sizeof(STORAGE_READ_CAPACITY);
  DWORD Size = sizeof(STORAGE_READ_CAPACITY);
  DWORD BlockLength = 0;
  std::int64_t NumberOfBlocks = 0;
  std::int64_t DiskLength = 0;
};
static_assert(sizeof(STORAGE_READ_CAPACITY) == 32);

// STORAGE_PROPERTY_ID values we answer.
constexpr DWORD StorageDeviceProperty = 0;
constexpr DWORD StorageDeviceIdProperty = 2;
constexpr DWORD StorageAdapterProtocolSpecificProperty = 49;
constexpr DWORD PropertyStandardQuery = 0;
constexpr DWORD ProtocolTypeNvme = 3;
constexpr DWORD NVMeDataTypeIdentify = 1;
constexpr DWORD NVMeDataTypeLogPage = 2;
constexpr DWORD NVMeDataTypeFeature = 3;

// Record sizes: the fixed part of each answer.
constexpr DWORD kStorageDeviceDescriptorSize = 40;   // STORAGE_DEVICE_DESCRIPTOR.Version
constexpr DWORD kStorageDeviceIdDescriptorSize = 16; // STORAGE_DEVICE_ID_DESCRIPTOR.Version
constexpr DWORD kStorageIdentifierHeaderSize = 16;   // STORAGE_IDENTIFIER up to its bytes
constexpr DWORD kProtocolDataDescriptorSize = 48;    // STORAGE_PROTOCOL_DATA_DESCRIPTOR
constexpr DWORD kProtocolSpecificDataSize = 40;      // STORAGE_PROTOCOL_SPECIFIC_DATA

constexpr DWORD FILE_DEVICE_CD_ROM = 2;
constexpr DWORD FILE_DEVICE_DISK = 7;

// Pass-through requests whose record carries a pointer to the caller's data.
// No storage device of this machine serves them (ERROR_INVALID_FUNCTION).
constexpr DWORD IOCTL_ATA_PASS_THROUGH_DIRECT = 0x4D030;
constexpr DWORD IOCTL_SCSI_PASS_THROUGH_DIRECT = 0x4D014;
constexpr std::uint16_t ATA_FLAGS_DATA_IN = 0x02;
constexpr std::uint16_t ATA_FLAGS_DATA_OUT = 0x04;
constexpr std::uint8_t SCSI_IOCTL_DATA_OUT = 0;
constexpr std::uint8_t SCSI_IOCTL_DATA_IN = 1;

struct ATA_PASS_THROUGH_DIRECT {
  std::uint16_t Length;
  std::uint16_t AtaFlags;
  std::uint8_t PathId;
  std::uint8_t TargetId;
  std::uint8_t Lun;
  std::uint8_t ReservedAsUchar;
  DWORD DataTransferLength;
  DWORD TimeOutValue;  // seconds
  DWORD ReservedAsUlong;
  void* DataBuffer;
  std::uint8_t PreviousTaskFile[8];
  std::uint8_t CurrentTaskFile[8];  // features, sector count, LBA low, mid, high, device, command, reserved
};
static_assert(sizeof(ATA_PASS_THROUGH_DIRECT) == 48);

struct SCSI_PASS_THROUGH_DIRECT {
  std::uint16_t Length;
  std::uint8_t ScsiStatus;
  std::uint8_t PathId;
  std::uint8_t TargetId;
  std::uint8_t Lun;
  std::uint8_t CdbLength;
  std::uint8_t SenseInfoLength;
  std::uint8_t DataIn;
  DWORD DataTransferLength;
  DWORD TimeOutValue;  // seconds
  void* DataBuffer;
  DWORD SenseInfoOffset;
  std::uint8_t Cdb[16];
};
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 56);
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;

// GetNumaNodeNumberFromHandle: the node of the device behind the handle;
// ERROR_INVALID_FUNCTION for handles that are not storage devices.
BOOL get_numa_node_number_from_handle(HANDLE handle, std::uint16_t* node);

// GetWindowsDirectoryW: the length written (without the NUL), the size needed
// when `size` is too small, 0 on failure.
DWORD get_windows_directory_w(char16_t* buffer, DWORD size);

// GetVolumePathNameW: the mount point ("C:\") of the volume holding `path`.
BOOL get_volume_path_name_w(const char16_t* path, char16_t* buffer, DWORD size);

// GetVolumeNameForVolumeMountPointW: "\\?\Volume{...}\" for "C:\".
BOOL get_volume_name_for_volume_mount_point_w(const char16_t* mount_point, char16_t* buffer, DWORD size);

// GetDriveTypeW of a root path ("C:\" or "\\?\Volume{...}\"): what kind of
// drive holds the volume; DRIVE_NO_ROOT_DIR for a path that names none.
constexpr unsigned DRIVE_UNKNOWN = 0;
constexpr unsigned DRIVE_NO_ROOT_DIR = 1;
constexpr unsigned DRIVE_REMOVABLE = 2;
constexpr unsigned DRIVE_FIXED = 3;
constexpr unsigned DRIVE_REMOTE = 4;
constexpr unsigned DRIVE_CDROM = 5;
constexpr unsigned DRIVE_RAMDISK = 6;
unsigned get_drive_type_w(const char16_t* root_path);

// FindFirstVolumeW / FindNextVolumeW / FindVolumeClose: every volume name,
// each with its trailing backslash; ERROR_NO_MORE_FILES after the last.
HANDLE find_first_volume_w(char16_t* buffer, DWORD size);
BOOL find_next_volume_w(HANDLE find, char16_t* buffer, DWORD size);
BOOL find_volume_close(HANDLE find);

}  // namespace kalvo::win
