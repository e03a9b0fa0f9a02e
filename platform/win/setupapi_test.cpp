#include "win/setupapi.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "machine/faults.h"
#include "machine/machine.h"
#include "sysroot.h"
#include "win/handles.h"
#include "win/text.h"

namespace kalvo::win {
namespace {

constexpr GUID kClassA = make_guid("{11111111-2222-3333-4444-555555555555}");
constexpr GUID kClassB = make_guid("{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}");

// Three devices: two with interfaces of class A (one of them inactive and not
// present), one with class B and a PDO name.
class SetupApiTest : public kalvo::testing::SysrootTest {
 protected:
  void SetUp() override {
    machine::init_machine(machine::default_machine(0), false);
    id_ = add_device_provider([](std::vector<DeviceNode>& out) {
      DeviceNode a{u"TEST\\A\\0", u"", kClassA, true, {}, {{kClassA, u"\\\\?\\test#a#0#{a}", true}}};
      DeviceNode b{u"TEST\\A\\1", u"", kClassA, false, {}, {{kClassA, u"\\\\?\\test#a#1#{a}", false}}};
      DeviceNode c{u"TEST\\B\\0", u"TEST\\A\\0", kClassB, true,
                   {{DEVPKEY_Device_PDOName, DeviceProperty::string(u"\\Device\\Test0")}},
                   {{kClassB, u"\\\\?\\test#b#0#{b}", true}}};
      out.push_back(a);
      out.push_back(b);
      out.push_back(c);
    });
  }
  void TearDown() override { remove_device_provider(id_); }

  std::vector<std::u16string> interface_paths(DWORD flags) {
    std::vector<std::u16string> out;
    HDEVINFO set = setup_di_get_class_devs_w(&kClassA, nullptr, nullptr, flags);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; setup_di_enum_device_interfaces(set, nullptr, &kClassA, i, &data); ++i) {
      DWORD required = 0;
      EXPECT_FALSE(setup_di_get_device_interface_detail_w(set, &data, nullptr, 0, &required, nullptr));
      EXPECT_EQ(get_last_error(), ERROR_INSUFFICIENT_BUFFER);
      std::vector<std::uint8_t> block(required);
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(block.data());
      detail->cbSize = sizeof *detail;
      EXPECT_FALSE(setup_di_get_device_interface_detail_w(set, &data, detail, required - 1, nullptr, nullptr))
          << "a buffer one byte short must not be filled";
      EXPECT_TRUE(setup_di_get_device_interface_detail_w(set, &data, detail, required, nullptr, nullptr));
      out.push_back(std::u16string(detail->DevicePath) + ((data.Flags & SPINT_ACTIVE) ? u"" : u" (inactive)"));
    }
    EXPECT_EQ(get_last_error(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(setup_di_destroy_device_info_list(set));
    return out;
  }

  int id_ = 0;
};

TEST_F(SetupApiTest, EnumeratesInterfacesOfAClassWithTheirActiveFlag) {
  EXPECT_EQ(interface_paths(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
            (std::vector<std::u16string>{u"\\\\?\\test#a#0#{a}"}));
  EXPECT_EQ(interface_paths(DIGCF_DEVICEINTERFACE),
            (std::vector<std::u16string>{u"\\\\?\\test#a#0#{a}", u"\\\\?\\test#a#1#{a} (inactive)"}));
}

TEST_F(SetupApiTest, OpensAnInterfaceByPathAndReadsItsDeviceProperties) {
  const std::size_t handles = open_handle_count();
  HDEVINFO set = setup_di_create_device_info_list(nullptr, nullptr);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  EXPECT_FALSE(setup_di_open_device_interface_w(set, u"\\\\?\\test#nothing", 0, &data));
  EXPECT_EQ(get_last_error(), ERROR_NO_SUCH_DEVICE_INTERFACE);
  ASSERT_TRUE(setup_di_open_device_interface_w(set, u"\\\\?\\TEST#B#0#{B}", 0, &data)) << "paths ignore case";

  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  EXPECT_FALSE(setup_di_get_device_interface_detail_w(set, &data, nullptr, 0, nullptr, &device));
  EXPECT_EQ(get_last_error(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(device.ClassGuid, kClassB);

  DEVPROPTYPE type = 0;
  DWORD required = 0;
  char16_t name[8];
  EXPECT_FALSE(setup_di_get_device_property_w(set, &device, &DEVPKEY_Device_PDOName, &type, name, sizeof name,
                                              &required, 0));
  EXPECT_EQ(get_last_error(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(required, sizeof(u"\\Device\\Test0"));
  char16_t big[32] = {};
  ASSERT_TRUE(setup_di_get_device_property_w(set, &device, &DEVPKEY_Device_PDOName, &type, big, sizeof big,
                                             nullptr, 0));
  EXPECT_EQ(type, DEVPROP_TYPE_STRING);
  EXPECT_EQ(std::u16string(big), u"\\Device\\Test0");

  const DEVPROPKEY other{kClassA, 3};
  EXPECT_FALSE(setup_di_get_device_property_w(set, &device, &other, &type, big, sizeof big, nullptr, 0));
  EXPECT_EQ(get_last_error(), ERROR_NOT_FOUND);
  EXPECT_TRUE(setup_di_destroy_device_info_list(set));
  EXPECT_EQ(open_handle_count(), handles);
}

TEST_F(SetupApiTest, RecordsWithAWrongSizeAndInjectedFaultsFail) {
  HDEVINFO set = setup_di_get_class_devs_w(&kClassA, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
  SP_DEVINFO_DATA device{};
  device.cbSize = 28;
  EXPECT_FALSE(setup_di_enum_device_info(set, 0, &device));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_USER_BUFFER);
  device.cbSize = sizeof device;
  ASSERT_TRUE(setup_di_enum_device_info(set, 0, &device));
  EXPECT_FALSE(setup_di_enum_device_info(set, 2, &device));
  EXPECT_EQ(get_last_error(), ERROR_NO_MORE_ITEMS);

  machine::add_fault({"SetupDiEnumDeviceInterfaces", "", "fail", ERROR_NOT_ENOUGH_MEMORY, 1, 0});
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  EXPECT_FALSE(setup_di_enum_device_interfaces(set, &device, &kClassA, 0, &data));
  EXPECT_EQ(get_last_error(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_TRUE(setup_di_enum_device_interfaces(set, &device, &kClassA, 0, &data)) << "the fault was used up";
  setup_di_destroy_device_info_list(set);
  EXPECT_FALSE(setup_di_destroy_device_info_list(set));
}

TEST(Text, ConvertsBetweenUtf8AndUtf16) {
  EXPECT_EQ(to_utf16("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(to_utf8(u"a\u00e9\u20ac\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(to_utf16("x\xFFy\xE2\x82"), u"x\uFFFDy\uFFFD\uFFFD") << "malformed bytes";
  EXPECT_EQ(to_utf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD") << "an encoded surrogate";
  EXPECT_EQ(to_utf8(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD") << "a lone surrogate";
  EXPECT_TRUE(equal_ignoring_ascii_case(u"\\\\?\\ROOT#X", u"\\\\?\\root#x"));
  EXPECT_FALSE(equal_ignoring_ascii_case(u"\u00C9", u"\u00E9"));
}

}  // namespace
}  // namespace kalvo::win
