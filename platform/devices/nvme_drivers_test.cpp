/*
 * Drives the NVMe driver catalogue through the setup API as an installer would: it opens a
 * controller by its storage-port path, lists the compatible drivers, installs the product's and
 * then checks the traces this leaves. Those are the driver name in the state, the description in a
 * new device set, the disk's removal notification and the recorded command. SetUp writes a machine
 * of two controllers first, and the test moves the second one.
 */
#include "devices/nvme_drivers.h"

#include <gtest/gtest.h>

#include "devices/storage_devices.h"
#include "machine/commands.h"
#include "machine/notifications.h"
#include "machine/state.h"
#include "sysroot.h"
#include "win/newdev.h"
#include "win/setupapi.h"
#include "win/text.h"

namespace kalvo::platform {
namespace {

using namespace win;

class NvmeDriversTest : public kalvo::testing::SysrootTest {
 protected:
  void SetUp() override {
    m_ = machine::default_machine(2, 32ull << 20);
    machine::init_machine(m_, false);
  }

  std::u16string driver_desc(HDEVINFO set, SP_DEVINFO_DATA& device) {
    char16_t text[128] = {};
    DEVPROPTYPE type = 0;
    EXPECT_TRUE(setup_di_get_device_property_w(set, &device, &DEVPKEY_Device_DriverDesc, &type, text, sizeof text,
                                               nullptr, 0));
    return text;
  }

  // The controller's device in a fresh set, through its storage-port path.
  HDEVINFO open_controller(int i, SP_DEVINFO_DATA& device) {
    HDEVINFO set = setup_di_create_device_info_list(nullptr, nullptr);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    EXPECT_TRUE(setup_di_open_device_interface_w(set, to_utf16(storage_port_path(m_.nvme[i])).c_str(), 0, &data));
    device.cbSize = sizeof device;
    // Called for the device data alone. With no detail buffer Windows reports failure even though
    // it fills in the device, so the result is not checked.
    setup_di_get_device_interface_detail_w(set, &data, nullptr, 0, nullptr, &device);
    return set;
  }

  machine::Machine m_;
};

TEST_F(NvmeDriversTest, AControllerListsBothDriversAndAnInstallationMovesIt) {
  SP_DEVINFO_DATA device{};
  HDEVINFO set = open_controller(1, device);
  EXPECT_EQ(driver_desc(set, device), u"Standard NVM Express Controller");
  ASSERT_TRUE(setup_di_build_driver_info_list(set, &device, SPDIT_COMPATDRIVER));
  std::vector<std::u16string> descriptions;
  SP_DRVINFO_DATA_V2_W product{};
  // The list has no count to ask for: the first index that fails ends it.
  for (DWORD i = 0;; ++i) {
    SP_DRVINFO_DATA_V2_W d{};
    d.cbSize = sizeof d;
    if (!setup_di_enum_driver_info_w(set, &device, SPDIT_COMPATDRIVER, i, &d)) break;
    descriptions.push_back(d.Description);
    if (descriptions.back() == u"Kalvo NVMe Controller") product = d;
  }
  EXPECT_EQ(descriptions, (std::vector<std::u16string>{u"Standard NVM Express Controller", u"Kalvo NVMe Controller"}));

  // Starts at 1, so the 0 expected below can only have been written by the installation.
  BOOL reboot = 1;
  ASSERT_TRUE(di_install_device(nullptr, set, &device, &product, 0, &reboot));
  EXPECT_EQ(reboot, 0);
  setup_di_destroy_device_info_list(set);

  EXPECT_EQ(machine::read_state()["controllers"][m_.nvme[1].bdf]["driver"], "kalvo");
  // The old set was filled before the move, so a new one is opened to see the changed driver.
  set = open_controller(1, device);
  EXPECT_EQ(driver_desc(set, device), u"Kalvo NVMe Controller") << "the next snapshot shows the move";
  setup_di_destroy_device_info_list(set);
  auto notes = machine::pending_notifications(machine::read_state());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].type, "device_removal");
  EXPECT_EQ(notes[0].path, nvme_disk_path(m_.nvme[1], m_.nvme[1].namespaces[0]));
  EXPECT_EQ(machine::recorded_commands(),
            std::vector<std::string>{"DiInstallDevice " + nvme_controller_instance_id(m_.nvme[1]) + " oem42.inf"});
}

}  // namespace
}  // namespace kalvo::platform
