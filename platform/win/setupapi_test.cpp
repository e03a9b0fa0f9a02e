/*
 * Runs the SetupAPI calls, di_install_device and the UTF-8/UTF-16 helpers against a made-up device
 * tree. SetupApiTest registers a provider of three devices; DriverListTest adds a driver catalogue
 * and keeps one set open on TEST\B\0. Data flows by records: a set yields an interface or device
 * record, which is handed back with the same set to read details, properties or drivers. A driver
 * record can be had only after the device's list is built, and is refused once that list is
 * destroyed. The provider, catalogue and faults live outside the fixtures, so what SetUp registers
 * TearDown must remove.
 */
#include "win/setupapi.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "machine/commands.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "sysroot.h"
#include "win/driver_catalogue.h"
#include "win/handles.h"
#include "win/newdev.h"
#include "win/text.h"

namespace kalvo::win {
namespace {

// Serves both as a setup class and as an interface class in the nodes below, so one GUID fits
// either kind of lookup.
constexpr GUID kClassA = make_guid("{11111111-2222-3333-4444-555555555555}");
constexpr GUID kClassB = make_guid("{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}");

// Three devices: two with interfaces of class A (one of them inactive and not
// present), one with class B and a PDO name.
class SetupApiTest : public kalvo::testing::SysrootTest {
 protected:
  void SetUp() override {
    machine::init_machine(machine::default_machine(0), false);
    // The order of the push_back calls is the enumeration order the tests count on: index 0 of a
    // class A set is TEST\A\0, index 1 is TEST\A\1.
    id_ = add_device_provider([](std::vector<DeviceNode>& out) {
      DeviceNode a{u"TEST\\A\\0", u"", kClassA, true, {}, {{kClassA, u"\\\\?\\test#a#0#{a}", true}}};
      // Absent and with its interface inactive: it drops out of a DIGCF_PRESENT set, and is listed
      // without SPINT_ACTIVE when that flag is left off.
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

  // Lists the class A interface paths of a fresh set in enumeration order, marking those without
  // SPINT_ACTIVE. Each path takes the two-step read: ask for the size with no buffer, then call
  // again with a block of that many bytes.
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
      // cbSize is the size of the fixed record (8), not of the block, which is longer because the
      // path runs on past the one-element array.
      detail->cbSize = sizeof *detail;
      EXPECT_FALSE(setup_di_get_device_interface_detail_w(set, &data, detail, required - 1, nullptr, nullptr))
          << "a buffer one byte short must not be filled";
      EXPECT_TRUE(setup_di_get_device_interface_detail_w(set, &data, detail, required, nullptr, nullptr));
      out.push_back(std::u16string(detail->DevicePath) + ((data.Flags & SPINT_ACTIVE) ? u"" : u" (inactive)"));
    }
    // The loop stops on any failure, so this tells a normal end of the list from an enumeration
    // that broke off early.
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
  // Counted before the set exists, so the comparison at the end shows that destroying the set
  // gives back the handles opened in between.
  const std::size_t handles = open_handle_count();
  HDEVINFO set = setup_di_create_device_info_list(nullptr, nullptr);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  EXPECT_FALSE(setup_di_open_device_interface_w(set, u"\\\\?\\test#nothing", 0, &data));
  EXPECT_EQ(get_last_error(), 0xE0000225u) << "ERROR_NO_SUCH_DEVICE_INTERFACE as SetupAPI numbers it";
  ASSERT_TRUE(setup_di_open_device_interface_w(set, u"\\\\?\\TEST#B#0#{B}", 0, &data)) << "paths ignore case";

  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  // The call fails for want of a detail buffer but still fills the device record. This is how the
  // test gets from an interface to the device that owns it.
  EXPECT_FALSE(setup_di_get_device_interface_detail_w(set, &data, nullptr, 0, nullptr, &device));
  EXPECT_EQ(get_last_error(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(device.ClassGuid, kClassB);

  DEVPROPTYPE type = 0;
  DWORD required = 0;
  // Eight characters are 16 bytes, while the value takes 28: 13 characters and the terminator, two
  // bytes each. The size reported through required therefore counts bytes and includes the
  // terminator.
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

  // A key the node does not carry. The buffer is the one that was large enough before, so the
  // error can only concern the key.
  const DEVPROPKEY other{kClassA, 3};
  EXPECT_FALSE(setup_di_get_device_property_w(set, &device, &other, &type, big, sizeof big, nullptr, 0));
  EXPECT_EQ(get_last_error(), ERROR_NOT_FOUND);
  EXPECT_TRUE(setup_di_destroy_device_info_list(set));
  EXPECT_EQ(open_handle_count(), handles);
}

TEST_F(SetupApiTest, RecordsWithAWrongSizeAndInjectedFaultsFail) {
  HDEVINFO set = setup_di_get_class_devs_w(&kClassA, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
  SP_DEVINFO_DATA device{};
  // The record would be 28 bytes with a four-byte Reserved field; here that field has eight bytes
  // and the record 32, so this size must be refused.
  device.cbSize = 28;
  EXPECT_FALSE(setup_di_enum_device_info(set, 0, &device));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_USER_BUFFER);
  device.cbSize = sizeof device;
  ASSERT_TRUE(setup_di_enum_device_info(set, 0, &device));
  // Without DIGCF_PRESENT the set holds both class A devices, at indexes 0 and 1, so 2 is the
  // first index past the end.
  EXPECT_FALSE(setup_di_enum_device_info(set, 2, &device));
  EXPECT_EQ(get_last_error(), ERROR_NO_MORE_ITEMS);

  // Good for one call only: the next enumeration fails with this error, and the same call repeated
  // right after succeeds.
  machine::add_fault({"SetupDiEnumDeviceInterfaces", "", "fail", ERROR_NOT_ENOUGH_MEMORY, 1, 0});
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  EXPECT_FALSE(setup_di_enum_device_interfaces(set, &device, &kClassA, 0, &data));
  EXPECT_EQ(get_last_error(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_TRUE(setup_di_enum_device_interfaces(set, &device, &kClassA, 0, &data)) << "the fault was used up";
  setup_di_destroy_device_info_list(set);
  // The first destroy ended the handle, so a second one has to report failure.
  EXPECT_FALSE(setup_di_destroy_device_info_list(set));
}

// Device TEST\B\0 has two compatible drivers; installing one is remembered.
class DriverListTest : public SetupApiTest {
 protected:
  void SetUp() override {
    SetupApiTest::SetUp();
    CompatibleDriver a{u"Driver A", u"Maker", u"Provider A", u"C:\\Windows\\INF\\a.inf", u"A_Inst",
                       u"TEST\\B", {u"TEST_COMPAT", u"TEST_ANY"}, 0x01D0000000000001ull, 0x000A000000010002ull};
    // Built for the edge cases: a description longer than the 256-character field, and no hardware
    // or compatible ids, which leaves the detail record at its minimum size.
    CompatibleDriver b{std::u16string(300, u'b'), u"", u"", u"C:\\Windows\\INF\\oem7.inf", u"B", u"", {}};
    catalogue_ = add_driver_catalogue(
        {[a, b](std::u16string_view id) -> std::optional<std::vector<CompatibleDriver>> {
           // Returning nullopt says this catalogue does not know the device, which differs from
           // knowing it and offering no drivers.
           if (id != u"TEST\\B\\0") return std::nullopt;
           return std::vector<CompatibleDriver>{a, b};
         },
         [this](std::u16string_view, const CompatibleDriver& d, bool& reboot) -> DWORD {
           // Keeps the description as the catalogue holds it, so a test can tell which driver
           // arrived here and whether it was cut on the way.
           installed_ = d.description;
           reboot = false;
           return ERROR_SUCCESS;
         }});
    set_ = setup_di_create_device_info_list(nullptr, nullptr);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    ASSERT_TRUE(setup_di_open_device_interface_w(set_, u"\\\\?\\test#b#0#{b}", 0, &data));
    device_.cbSize = sizeof device_;
    // The result is ignored because the call fails by design without a detail buffer; only the
    // filled device_ matters.
    setup_di_get_device_interface_detail_w(set_, &data, nullptr, 0, nullptr, &device_);
  }
  void TearDown() override {
    setup_di_destroy_device_info_list(set_);
    // The install callback captures this fixture, so the catalogue must be gone before the fixture
    // is destroyed.
    remove_driver_catalogue(catalogue_);
    SetupApiTest::TearDown();
  }

  // Fetches a driver record by index; the list must have been built first, or the expectation
  // inside fails.
  SP_DRVINFO_DATA_V2_W driver(DWORD index) {
    SP_DRVINFO_DATA_V2_W d{};
    d.cbSize = sizeof d;
    EXPECT_TRUE(setup_di_enum_driver_info_w(set_, &device_, SPDIT_COMPATDRIVER, index, &d));
    return d;
  }

  int catalogue_ = 0;
  HDEVINFO set_ = nullptr;
  SP_DEVINFO_DATA device_{};
  std::u16string installed_;
};

TEST_F(DriverListTest, ListsCompatibleDriversWithTheirDetail) {
  SP_DRVINFO_DATA_V2_W d{};
  d.cbSize = sizeof d;
  EXPECT_FALSE(setup_di_enum_driver_info_w(set_, &device_, SPDIT_COMPATDRIVER, 0, &d));
  EXPECT_EQ(get_last_error(), ERROR_NO_MORE_ITEMS) << "no list built yet";
  ASSERT_TRUE(setup_di_build_driver_info_list(set_, &device_, SPDIT_COMPATDRIVER));
  d = driver(0);
  EXPECT_EQ(std::u16string(d.Description), u"Driver A");
  EXPECT_EQ(std::u16string(d.ProviderName), u"Provider A");
  EXPECT_EQ(d.DriverVersion, 0x000A000000010002ull);
  // The 64-bit date 0x01D0000000000001 is split into halves: 0x01D00000 goes to the high word and
  // 1 to the low one.
  EXPECT_EQ(d.DriverDate.dwHighDateTime, 0x01D00000u);
  // Of the 300 characters 255 remain, as the last of the 256 places holds the terminator.
  EXPECT_EQ(std::u16string(driver(1).Description), std::u16string(255, u'b')) << "cut to the field";
  EXPECT_FALSE(setup_di_enum_driver_info_w(set_, &device_, SPDIT_COMPATDRIVER, 2, &d));
  EXPECT_EQ(get_last_error(), ERROR_NO_MORE_ITEMS);

  d = driver(0);
  DWORD required = 0;
  EXPECT_FALSE(setup_di_get_driver_info_detail_w(set_, &device_, &d, nullptr, 0, &required));
  EXPECT_EQ(get_last_error(), ERROR_INSUFFICIENT_BUFFER);
  // Seven characters for TEST\B with its NUL, twelve for TEST_COMPAT, nine for TEST_ANY and one
  // closing NUL make 29, so the list adds 58 bytes to the offset of HardwareID.
  const std::u16string ids = std::u16string(u"TEST\\B") + u'\0' + u"TEST_COMPAT" + u'\0' + u"TEST_ANY" + u'\0' + u'\0';
  EXPECT_EQ(required, offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID) + ids.size() * 2);
  std::vector<std::uint8_t> block(required);
  auto* detail = reinterpret_cast<SP_DRVINFO_DETAIL_DATA_W*>(block.data());
  // The block is large enough, so the refusal comes from the wrong cbSize alone.
  detail->cbSize = 1000;
  EXPECT_FALSE(setup_di_get_driver_info_detail_w(set_, &device_, &d, detail, required, nullptr));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_USER_BUFFER);
  detail->cbSize = sizeof *detail;
  ASSERT_TRUE(setup_di_get_driver_info_detail_w(set_, &device_, &d, detail, required, nullptr));
  EXPECT_EQ(std::u16string(detail->InfFileName), u"C:\\Windows\\INF\\a.inf");
  EXPECT_EQ(std::u16string(detail->SectionName), u"A_Inst");
  // The length is given because the list contains NULs; reading it as a plain string would stop
  // after TEST\B.
  EXPECT_EQ(std::u16string(detail->HardwareID, ids.size()), ids);
  // Offset and length count characters, not bytes: the compatible ids start after the seven of
  // TEST\B and its NUL, and the remaining 22 include the closing NUL.
  EXPECT_EQ(detail->CompatIDsOffset, 7u);
  EXPECT_EQ(detail->CompatIDsLength, ids.size() - 7);

  d = driver(1);
  EXPECT_TRUE(setup_di_get_driver_info_detail_w(set_, &device_, &d, nullptr, 0, &required) ||
              get_last_error() == ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(required, sizeof(SP_DRVINFO_DETAIL_DATA_W)) << "never less than the record";

  ASSERT_TRUE(setup_di_destroy_driver_info_list(set_, &device_, SPDIT_COMPATDRIVER));
  // d is still filled in, but a record only refers to an entry of the device's list, and that list
  // no longer exists.
  EXPECT_FALSE(setup_di_get_driver_info_detail_w(set_, &device_, &d, nullptr, 0, &required));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER) << "the driver went with its list";
}

TEST_F(DriverListTest, InstallsThroughTheCatalogueAndRecordsIt) {
  ASSERT_TRUE(setup_di_build_driver_info_list(set_, &device_, SPDIT_COMPATDRIVER));
  SP_DRVINFO_DATA_V2_W d = driver(1);
  // Neither 0 nor 1, so the later check for 0 proves that the call wrote the value.
  BOOL reboot = 7;
  machine::add_fault({"DiInstallDevice", "TEST\\B", "fail", ERROR_ACCESS_DENIED, 1, 0});
  EXPECT_FALSE(di_install_device(nullptr, set_, &device_, &d, 0, &reboot));
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
  // A fault stops the install before the catalogue's callback runs and before a command is
  // recorded.
  EXPECT_TRUE(installed_.empty());
  EXPECT_TRUE(machine::recorded_commands().empty());

  ASSERT_TRUE(di_install_device(nullptr, set_, &device_, &d, 0, &reboot));
  EXPECT_EQ(reboot, 0);
  // The record carries only 255 characters of this description, so the install must work from the
  // catalogue's own entry rather than from the record's text.
  EXPECT_EQ(installed_, std::u16string(300, u'b'));
  // This kind of fault lets the install succeed but reports a reboot, although the callback sets
  // reboot to false.
  machine::add_fault({"DiInstallDevice", "", "need_reboot", 0, 1, 0});
  d = driver(0);
  ASSERT_TRUE(di_install_device(nullptr, set_, &device_, &d, 0, &reboot));
  EXPECT_EQ(reboot, 1);
  // Commands stand in install order with the INF's file name only; the attempt that failed left no
  // entry.
  EXPECT_EQ(machine::recorded_commands(),
            (std::vector<std::string>{"DiInstallDevice TEST\\B\\0 oem7.inf", "DiInstallDevice TEST\\B\\0 a.inf"}));
  EXPECT_FALSE(di_install_device(nullptr, set_, &device_, nullptr, 0, &reboot));
  EXPECT_EQ(get_last_error(), ERROR_NO_DRIVER_SELECTED);
}

TEST_F(DriverListTest, ADeviceNoCatalogueKnowsHasNoDriversAndFaultsApply) {
  HDEVINFO set = setup_di_get_class_devs_w(&kClassA, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  ASSERT_TRUE(setup_di_enum_device_info(set, 0, &device));
  // Building succeeds even though the catalogue returns nullopt for this device; the list is
  // simply empty.
  ASSERT_TRUE(setup_di_build_driver_info_list(set, &device, SPDIT_COMPATDRIVER));
  SP_DRVINFO_DATA_V2_W d{};
  d.cbSize = sizeof d;
  EXPECT_FALSE(setup_di_enum_driver_info_w(set, &device, SPDIT_COMPATDRIVER, 0, &d));
  EXPECT_EQ(get_last_error(), ERROR_NO_MORE_ITEMS);
  EXPECT_FALSE(setup_di_build_driver_info_list(set, &device, SPDIT_CLASSDRIVER));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
  setup_di_destroy_device_info_list(set);

  machine::add_fault({"SetupDiBuildDriverInfoList", "", "fail", ERROR_NOT_ENOUGH_MEMORY, 1, 0});
  EXPECT_FALSE(setup_di_build_driver_info_list(set_, &device_, SPDIT_COMPATDRIVER));
  EXPECT_EQ(get_last_error(), ERROR_NOT_ENOUGH_MEMORY);
  ASSERT_TRUE(setup_di_build_driver_info_list(set_, &device_, SPDIT_COMPATDRIVER));
  // This fault is tied to the driver's description. Fetching the record in between goes through
  // another call and does not use it up.
  machine::add_fault({"SetupDiGetDriverInfoDetailW", "Driver A", "fail", ERROR_INVALID_DATA, 1, 0});
  d = driver(0);
  DWORD required = 0;
  EXPECT_FALSE(setup_di_get_driver_info_detail_w(set_, &device_, &d, nullptr, 0, &required));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_DATA);
}

TEST(Text, ConvertsBetweenUtf8AndUtf16) {
  // Covers sequences of one to four bytes; the last character lies beyond U+FFFF and becomes a
  // surrogate pair in UTF-16.
  EXPECT_EQ(to_utf16("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(to_utf8(u"a\u00e9\u20ac\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // Malformed input yields one U+FFFD per byte: one for the stray FF, two for the sequence cut off
  // after E2 82.
  EXPECT_EQ(to_utf16("x\xFFy\xE2\x82"), u"x\uFFFDy\uFFFD\uFFFD") << "malformed bytes";
  EXPECT_EQ(to_utf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD") << "an encoded surrogate";
  EXPECT_EQ(to_utf8(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD") << "a lone surrogate";
  EXPECT_TRUE(equal_ignoring_ascii_case(u"\\\\?\\ROOT#X", u"\\\\?\\root#x"));
  // The letters differ only in case but lie outside ASCII, so they count as different.
  EXPECT_FALSE(equal_ignoring_ascii_case(u"\u00C9", u"\u00E9"));
}

}  // namespace
}  // namespace kalvo::win
