/*
 * Answers device opens and device enumeration for tests by hooking into the win layer's opener and
 * provider registries. A driver fixture and the devices opened through it share one Script by
 * shared_ptr, so a test can change the answers after opening and read back what the latest request
 * carried. Each fixture keeps the id its registration returned and gives it back in its
 * destructor.
 */
#include "kernel_test_support.h"

#include <cstring>

#include "device/kalvo_handle.h"
#include "machine/disks.h"
#include "machine/machine.h"
#include "win/device_tree.h"
#include "win/file.h"
#include "win/text.h"

namespace kalvo::testing {

using namespace win;

namespace {

class ScriptedDevice : public DeviceObject {
 public:
  ScriptedDevice(std::shared_ptr<Script> script, bool overlapped)
      : DeviceObject(overlapped), script_(std::move(script)) {}
  Answer control(DWORD code, std::uint8_t* buffer, DWORD in, DWORD out) override {
    Script& s = *script_;
    ++s.requests;
    s.code = code;
    // Input and output use the same buffer, so the input is saved before the answer overwrites it.
    // A request answered with an error is recorded as well.
    s.input.assign(buffer, buffer + in);
    s.output_length = out;
    if (s.error) return {s.error, 0, s.pending};
    // With out = 4 and a 6-byte output, 4 bytes are copied; with out = 8, 6 are copied and the
    // last 2 stay as they were.
    const DWORD n = std::min<DWORD>(out, static_cast<DWORD>(s.output.size()));
    if (n) std::memcpy(buffer, s.output.data(), n);
    return {ERROR_SUCCESS, out, s.pending};
  }

 private:
  std::shared_ptr<Script> script_;
};

}  // namespace

ScriptedDriver::ScriptedDriver() {
  // The opener holds its own reference to the Script, not a pointer to the fixture.
  opener_ = add_device_opener([s = script_](std::string_view path, DWORD, DWORD flags, DWORD*)
                                  -> std::shared_ptr<HandleObject> {
    if (path != "\\\\.\\ScriptedKdriver") return nullptr;
    return std::make_shared<ScriptedDevice>(s, (flags & FILE_FLAG_OVERLAPPED) != 0);
  });
}

ScriptedDriver::~ScriptedDriver() { remove_device_opener(opener_); }

std::shared_ptr<KalvoHandle> ScriptedDriver::open() {
  HANDLE h = create_file_w(u"\\\\.\\ScriptedKdriver", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED);
  return h == INVALID_HANDLE_VALUE ? nullptr : std::make_shared<KalvoWinHandle>(h);
}

std::string ScsiDiskProvider::disk_interface_path(const std::string& disk_id) {
  return "\\\\?\\scsi#disk&ven_ata&prod_test#4&" + disk_id + "&0&000000#" + machine::kDiskInterfaceClass;
}

ScsiDiskProvider::ScsiDiskProvider() {
  provider_ = add_device_provider([](std::vector<DeviceNode>& out) {
    const GUID disk_class = *parse_guid(machine::kDiskInterfaceClass);
    for (const machine::ScsiDisk& d : machine::load_machine().scsi) {
      DeviceNode node;
      node.instance_id = to_utf16("SCSI\\DISK&VEN_ATA\\" + d.id);
      node.properties.push_back({DEVPKEY_Device_PDOName, DeviceProperty::string(to_utf16(machine::scsi_disk_pdo_name(d)))});
      node.interfaces.push_back({disk_class, to_utf16(disk_interface_path(d.id)), true});
      out.push_back(std::move(node));
    }
  });
}

ScsiDiskProvider::~ScsiDiskProvider() { remove_device_provider(provider_); }

}  // namespace kalvo::testing
