// DiInstallDevice of newdev: installs one of a device's listed drivers
// (win/setupapi.h, SetupDiBuildDriverInfoList) through the catalogue that
// listed it (win/driver_catalogue.h), and records the installation in the
// machine's commands.log as "DiInstallDevice <instance id> <INF file name>".
//
// Fault table, call "DiInstallDevice" matched against the instance id: mode
// "fail" fails with the entry's error before anything changes; mode
// "need_reboot" installs and answers that a restart is needed.
#pragma once

#include "win/setupapi.h"
#include "win/types.h"

namespace kalvo::win {

constexpr DWORD DIIDFLAG_SHOWSEARCHUI = 0x1;
constexpr DWORD DIIDFLAG_NOFINISHINSTALLUI = 0x2;
constexpr DWORD DIIDFLAG_INSTALLNULLDRIVER = 0x4;

// SetupAPI's own error: no driver was given or selected.
constexpr DWORD ERROR_NO_DRIVER_SELECTED = 0xE0000203u;

// `need_reboot` (may be null) is set to TRUE or FALSE on success.
BOOL di_install_device(void* parent_window, HDEVINFO set, SP_DEVINFO_DATA* device,
                       SP_DRVINFO_DATA_V2_W* driver, DWORD flags, BOOL* need_reboot);

}  // namespace kalvo::win
