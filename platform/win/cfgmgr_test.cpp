// The calls the tool's restore scan makes: the disk-interface list with its
// size call, the capacity request, the device-set call with its Ex form and
// the system message texts.
#include "win/cfgmgr.h"

#include <gtest/gtest.h>

#include "devices/storage_devices.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "machine/state.h"
#include "sysroot.h"
#include "win/device_io.h"
#include "win/file.h"
#include "win/handles.h"
#include "win/messages.h"
#include "win/setupapi.h"
#include "win/storage.h"
#include "win/text.h"

namespace kalvo::win {
namespace {

constexpr GUID kDiskInterface = make_guid("{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}");
constexpr GUID kStoragePort = make_guid("{2ACCFE60-C130-11D2-B082-00A0C91EFB8B}");

// Stops at the empty path that ends the list: "a", NUL, "b", NUL, NUL gives "a" and "b", with `i`
// going 0, 2, 4. Each path must have its NUL, since the search for the end relies on finding one.
std::vector<std::string> split_list(const std::u16string& list) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list.size() && list[i];) {
    const std::size_t end = list.find(u'\0', i);
    out.push_back(to_utf8(list.substr(i, end - i)));
    i = end + 1;
  }
  return out;
}

// Two NVMe controllers (the second on the product driver, so its namespace is
// no disk) of 4096-byte blocks, and the system disk.
class DiskScanCallsTest : public kalvo::testing::SysrootTest {
 protected:
  void SetUp() override {
    machine::Machine m = machine::default_machine(2, 256ull << 20);
    // Set before init_machine so that the stored machine has the block size too.
    m.nvme[0].namespaces[0].lba_size = 4096;
    machine::init_machine(m, false);
    // The binding changes only in state.json, which init_machine must have set up first. The
    // Machine kept in m_ does not carry it, so the tests combine m_ with the state.
    machine::update_state([&](nlohmann::json& s) { s["controllers"][m.nvme[1].bdf]["driver"] = "kalvo"; });
    m_ = m;
  }

  // Makes the two calls as a client does: ask for the length, then fetch into a buffer of that
  // size. The buffer starts out full of 'x', so the NULs the tests find were put there by the list
  // call.
  std::u16string disk_list() {
    DWORD length = 0;
    EXPECT_EQ(cm_get_device_interface_list_size_w(&length, &kDiskInterface, nullptr,
                                                  CM_GET_DEVICE_INTERFACE_LIST_PRESENT), CR_SUCCESS);
    std::u16string list(length, u'x');
    EXPECT_EQ(cm_get_device_interface_list_w(&kDiskInterface, nullptr, list.data(), length,
                                             CM_GET_DEVICE_INTERFACE_LIST_PRESENT), CR_SUCCESS);
    return list;
  }

  machine::Machine m_;
};

TEST_F(DiskScanCallsTest, InterfaceListHoldsThePresentDisksEndedByAnEmptyPath) {
  const std::u16string list = disk_list();
  // Also keeps the subtraction in the next line from wrapping below zero.
  ASSERT_GE(list.size(), 2u);
  // One NUL ends the last path, the other is the empty path.
  EXPECT_EQ(list.substr(list.size() - 2), std::u16string(2, u'\0'));
  std::vector<std::string> expected;
  // The expected paths come from the storage layer with the current state, in the same order as
  // the list must have.
  for (const auto& d : platform::list_storage_disks(m_, machine::read_state())) expected.push_back(d.path);
  EXPECT_EQ(split_list(list), expected);
  EXPECT_EQ(expected.size(), 2u);  // the system disk and the inbox controller's namespace

  // Four characters cannot hold the two paths, so the call must refuse rather than cut the list.
  char16_t small[4];
  EXPECT_EQ(cm_get_device_interface_list_w(&kDiskInterface, nullptr, small, 4, 0), CR_BUFFER_SMALL);
  // The missing class is reported before the buffer size matters.
  EXPECT_EQ(cm_get_device_interface_list_w(nullptr, nullptr, small, 4, 0), CR_INVALID_POINTER);
  machine::add_fault({"CM_Get_Device_Interface_ListW", "", "fail", CR_FAILURE, 1, 0});
  // The same call gave CR_BUFFER_SMALL above. Now the fault wins, because it is taken before the
  // list is built and measured.
  EXPECT_EQ(cm_get_device_interface_list_w(&kDiskInterface, nullptr, small, 4, 0), CR_FAILURE);
  DWORD length = 0;
  machine::add_fault({"CM_Get_Device_Interface_List_SizeW", "", "fail", CR_FAILURE, 1, 0});
  EXPECT_EQ(cm_get_device_interface_list_size_w(&length, &kDiskInterface, nullptr, 0), CR_FAILURE);
}

// Follows one request through success, a short output buffer and an injected failure, all on the
// same open handle.
TEST_F(DiskScanCallsTest, ReadCapacityGivesBlockLengthCountAndLength) {
  // Uses the first controller, whose namespace is a disk and has the 4096-byte blocks from SetUp.
  const std::string path = platform::nvme_disk_path(m_.nvme[0], m_.nvme[0].namespaces[0]);
  HANDLE disk = create_file_a(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  STORAGE_READ_CAPACITY capacity;
  DWORD returned = 0;
  ASSERT_TRUE(device_io_control(disk, IOCTL_STORAGE_READ_CAPACITY, nullptr, 0, &capacity, sizeof capacity,
                                &returned, nullptr));
  EXPECT_EQ(returned, sizeof capacity);
  EXPECT_EQ(capacity.BlockLength, 4096u);
  // 268435456 bytes / 4096 = 65536 blocks; with 512-byte blocks it would be 524288, so the count
  // shows that the namespace's own block size is used.
  EXPECT_EQ(capacity.NumberOfBlocks, (256 << 20) / 4096);
  EXPECT_EQ(capacity.DiskLength, 256ll << 20);
  // 16 bytes are fewer than the structure needs; the request must fail with an error instead of
  // filling part of it.
  EXPECT_FALSE(device_io_control(disk, IOCTL_STORAGE_READ_CAPACITY, nullptr, 0, &capacity, 16, &returned, nullptr));
  EXPECT_EQ(get_last_error(), ERROR_INSUFFICIENT_BUFFER);
  // The fault table names a device request by its control code in hex; 0x2D5140 is
  // IOCTL_STORAGE_READ_CAPACITY.
  machine::add_fault({"DeviceIoControl:0x2D5140", "", "fail", ERROR_NOT_READY, 1, 0});
  EXPECT_FALSE(device_io_control(disk, IOCTL_STORAGE_READ_CAPACITY, nullptr, 0, &capacity, sizeof capacity,
                                 &returned, nullptr));
  EXPECT_EQ(get_last_error(), ERROR_NOT_READY);
  close_handle(disk);
}

// Builds one device set in two steps and counts it after each, then checks the two ways the call
// must fail.
TEST_F(DiskScanCallsTest, ClassDevsExAddsToAGivenSetAndRefusesRemoteMachines) {
  HDEVINFO set = setup_di_get_class_devs_ex_w(&kStoragePort, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE,
                                              nullptr, nullptr, nullptr);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  // Counts by asking for index 0, 1, 2 and so on until the call fails. The check on the last error
  // matters: without it, a failure of another kind would pass for a shorter set.
  auto count = [](HDEVINFO s) {
    SP_DEVINFO_DATA d;
    // SetupAPI callers must fill in cbSize before the structure is passed.
    d.cbSize = sizeof d;
    DWORD n = 0;
    while (setup_di_enum_device_info(s, n, &d)) ++n;
    EXPECT_EQ(get_last_error(), ERROR_NO_MORE_ITEMS);
    return n;
  };
  EXPECT_EQ(count(set), 2u);
  // Given an existing set, the call must return that same handle and not a new one.
  EXPECT_EQ(setup_di_get_class_devs_ex_w(&kDiskInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE,
                                         set, nullptr, nullptr), set);
  // The 2 storage ports from before plus the 2 disks, the system disk and the inbox controller's
  // namespace.
  EXPECT_EQ(count(set), 4u);
  // The same kind of request with a machine name; the name alone must make it fail.
  EXPECT_EQ(setup_di_get_class_devs_ex_w(&kStoragePort, nullptr, nullptr, DIGCF_DEVICEINTERFACE, nullptr, u"\\\\far",
                                         nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(get_last_error(), ERROR_INVALID_MACHINENAME);
  machine::add_fault({"SetupDiGetClassDevsExW", "", "fail", ERROR_ACCESS_DENIED, 1, 0});
  // No machine name this time, so the error can only come from the fault entry.
  EXPECT_EQ(setup_di_get_class_devs_ex_w(&kStoragePort, nullptr, nullptr, DIGCF_DEVICEINTERFACE, nullptr, nullptr,
                                         nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
  setup_di_destroy_device_info_list(set);
}

TEST(SystemMessages, KnownCodesHaveTheirTextAndOthersFail) {
  char16_t buffer[300];
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // The result is the text's length in characters without a closing NUL, which is why the string
  // below is built from `n`.
  DWORD n = format_message_w(flags, nullptr, ERROR_NO_MORE_ITEMS, 0, buffer, 300, nullptr);
  EXPECT_EQ(to_utf8(std::u16string(buffer, n)), "No more data is available.\r\n");
  // A code without a text gives length 0, and the reason is in the last error.
  EXPECT_EQ(format_message_w(flags, nullptr, 0x12345, 0, buffer, 300, nullptr), 0u);
  EXPECT_EQ(get_last_error(), ERROR_MR_MID_NOT_FOUND);
  // This code has a text, but it does not fit into 5 characters. The result is 0 again, so only
  // the last error tells this case from an unknown code.
  EXPECT_EQ(format_message_w(flags, nullptr, ERROR_ACCESS_DENIED, 0, buffer, 5, nullptr), 0u);
  EXPECT_EQ(get_last_error(), ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace
}  // namespace kalvo::win
