// NQN, size and PCI location rules, and the lookups over the machine's controllers.
#include "device/nvme_identity.h"

#include <cstring>

#include <gtest/gtest.h>

#include "device/nvme_passthru.h"
#include "log_capture.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "machine/state.h"
#include "sysroot.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;

// Builds an Identify Controller buffer with just the fields nvme_nqn_from_identify reads; all
// other bytes are zero.
std::vector<std::uint8_t> identify(const std::string& subnqn, std::uint32_t version, const std::string& serial,
                                   const std::string& model) {
  std::vector<std::uint8_t> d(4096, 0);
  // Both vendor ids are 0x144d, low byte first, which explains the "144d144d" in the expected
  // names.
  d[0] = 0x4d, d[1] = 0x14, d[2] = 0x4d, d[3] = 0x14;
  // Pads with spaces to the field width and cuts longer text.
  for (int i = 0; i < 20; ++i) d[4 + i] = i < static_cast<int>(serial.size()) ? serial[i] : ' ';
  for (int i = 0; i < 40; ++i) d[24 + i] = i < static_cast<int>(model.size()) ? model[i] : ' ';
  std::memcpy(&d[80], &version, 4);
  // No terminator is added. A 256-byte name therefore fills the field, and the reader has to stop
  // at its own bound.
  std::memcpy(&d[768], subnqn.data(), std::min<std::size_t>(subnqn.size(), 256));
  return d;
}

TEST(NqnRule, Table) {
  struct Case {
    const char* what;
    std::string subnqn;
    std::uint32_t version;
    std::string serial, model, nqn;
  };
  // In the built names the 20-byte serial keeps its padding, while the model's trailing spaces
  // vanish. The serial with a zero byte needs the explicit length 5, or the string would already
  // end at "AB" here; its result loses "CD" and the model as well.
  const std::vector<Case> cases = {
      {"subsystem NQN", "nqn.1994-11.com.samsung:nvme:1", 0x10400, "S1", "M", "nqn.1994-11.com.samsung:nvme:1"},
      {"trailing spaces dropped", "nqn.x:y   ", 0x10400, "S1", "M", "nqn.x:y"},
      {"empty subsystem NQN", "", 0x10400, "S1", "MODEL",
       "nqn.2014.08.org.nvmexpress:144d144dS1                  MODEL"},
      {"version 0 overrides the subsystem NQN", "nqn.x:y", 0, "SER", "MOD",
       "nqn.2014.08.org.nvmexpress:144d144dSER                 MOD"},
      {"a zero byte in the serial ends the text", "", 0x10400, std::string("AB\0CD", 5), "MOD",
       "nqn.2014.08.org.nvmexpress:144d144dAB"},
      {"over-long subsystem NQN refused", std::string(256, 'q'), 0x10400, "S", "M", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(nvme_nqn_from_identify(identify(c.subnqn, c.version, c.serial, c.model).data()), c.nqn) << c.what;
}

// One buffer holds three formats, and byte 26 selects among them from step to step.
TEST(NamespaceSize, FormatExponents) {
  std::vector<std::uint8_t> ns(4096, 0);
  const std::uint64_t nsze = 1000;
  std::memcpy(ns.data(), &nsze, 8);
  ns[128 + 2] = 0;   // format 0: exponent 0 counts as 9
  ns[132 + 2] = 12;  // format 1: 4096-byte blocks
  ns[136 + 2] = 64;  // format 2: cannot be expressed
  std::uint64_t size = 0;
  // Byte 26 is still zero, so format 0 applies: 1000 blocks of 2^9 bytes are 512000.
  EXPECT_EQ(nvme_ns_size(ns.data(), size), 0);
  EXPECT_EQ(size, 1000u * 512);
  ns[26] = 0x11;  // FLBAS bits 0-3 select format 1; the upper bits are not the format
  EXPECT_EQ(nvme_ns_size(ns.data(), size), 0);
  EXPECT_EQ(size, 1000u * 4096);
  ns[26] = 2;
  // A recognisable start value shows that a refused size is not written.
  size = 5;
  EXPECT_EQ(nvme_ns_size(ns.data(), size), -22);
  EXPECT_EQ(size, 5u);
  // NSZE whose bytes overflow 64 bits, and the largest that fits.
  ns[26] = 1;
  struct Case {
    std::uint64_t nsze;
    int rc;
  };
  // Without the overflow check these would wrap into believable sizes: (2^60 + 5) shifted by 12
  // leaves 20480, and 2^52 leaves 0. The last case gives 2^64 - 4096, the largest multiple of 4096
  // that fits.
  for (const Case& c : {Case{(1ull << 60) + 5, -22}, Case{1ull << 52, -22}, Case{(1ull << 52) - 1, 0}}) {
    std::memcpy(ns.data(), &c.nsze, 8);
    size = 5;
    EXPECT_EQ(nvme_ns_size(ns.data(), size), c.rc) << c.nsze;
    EXPECT_EQ(size, c.rc == 0 ? c.nsze * 4096 : 5u) << c.nsze;
  }
}

TEST(PciLocation, TextForms) {
  struct Case {
    std::u16string text;
    std::uint64_t bdf;
  };
  // A number before the bus is taken as the domain whatever word precedes it. 131073 is 0x20001
  // and keeps only 1 under the 17-bit mask; bus 300 keeps 44. The trailing space in one case
  // breaks the match because the pattern must reach the end of the text.
  const std::vector<Case> cases = {
      {u"PCI bus 59, device 0, function 0", 0x3b0000},
      {u"PCI bus 2, device 3, function 4", 0x020304},
      {u"PCI Segment 1 bus 2, device 3, function 4", 0x1020304},
      {u"PCI 131073 bus 2, device 3, function 4", (131073ull & 0x1FFFF) << 24 | 0x020304},
      {u"PCI bus 300, device 3, function 4", (300ull & 0xFF) << 16 | 0x0304},
      {u"PCI bus 2, device 3", 0},
      {u"Port_#0001.Hub_#0001", 0},
      {u"PCI bus 2, device 3, function 4 ", 0},
      {u"", 0},
  };
  for (const Case& c : cases) {
    // Starts nonzero so that an expected 0 proves the parser cleared it.
    std::uint64_t bdf = 99;
    parse_pci_location(c.text, bdf);
    EXPECT_EQ(bdf, c.bdf) << std::string(c.text.begin(), c.text.end());
  }
  EXPECT_EQ(bdf_key_text(0x3b0000), "00000:3b:00.0");
  EXPECT_EQ(bdf_key_text(0x1020304), "00001:02:03.4");
}

// Runs the lookups against a described machine with three controllers, two on the inbox driver and
// one on the product driver.
class NvmeIdentityTest : public kalvo::testing::SysrootTest {
 protected:
  void SetUp() override {
    m_ = machine::default_machine(3, 64ull << 20);
    // The padded NQN and the moved controller must be in `m_` before init_machine receives it.
    // Tests that change the machine later go through update_state or save_machine instead.
    m_.nvme[1].subnqn = "nqn.2024-01.com.example:spaces   ";
    m_.nvme[2].driver = "kalvo";
    m_.nvme[2].numa_node = 1;
    // A block size other than 512 makes the size check below depend on the format's exponent.
    m_.nvme[2].namespaces[0].lba_size = 4096;
    machine::init_machine(m_, false);
  }
  machine::Machine m_;
  LogCapture log_;
};

TEST_F(NvmeIdentityTest, ControllersAreListedByTheirDriver) {
  std::set<std::string> inbox, product;
  EXPECT_EQ(kalvo_os_nvme_list(inbox, false), 0);
  EXPECT_EQ(kalvo_os_nvme_list(product, true), 0);
  EXPECT_EQ(inbox.size(), 2u);
  ASSERT_EQ(product.size(), 1u);
  std::string nqn, model, serial, firmware, transport;
  std::uint64_t size = 0;
  NvmeCapability cap;
  // A nonzero start value shows that the whole structure is reset, not just max_queue_entries.
  cap.mdts = 7;
  ASSERT_EQ(kalvo_os_nvme_get_info(*product.begin(), nqn, model, serial, firmware, size, transport, &cap), 0);
  EXPECT_EQ(nqn, machine::controller_nqn(m_.nvme[2]));
  EXPECT_EQ(model, "SAMSUNG MZQL23T8HCLS-00A07              ") << "40 bytes, trailing spaces kept";
  EXPECT_EQ(serial, "S6EUNA0T100003      ");
  EXPECT_EQ(firmware, "GDC5602Q");
  EXPECT_EQ(transport, "pcie");
  EXPECT_EQ(size, 64ull << 20);
  EXPECT_EQ(cap.max_queue_entries, kNvmeCapabilityNotRead);
  EXPECT_EQ(cap.mdts, 0u);
}

// The controller's NQN carries three trailing spaces; asking with none and with two must find the
// same path.
TEST_F(NvmeIdentityTest, DevicePathsAndLocationsByNqn) {
  std::string path;
  ASSERT_EQ(get_devpath_by_nqn("nqn.2024-01.com.example:spaces", path, false), 0);
  std::string again;
  ASSERT_EQ(get_devpath_by_nqn("nqn.2024-01.com.example:spaces  ", again, false), 0) << "trailing spaces dropped";
  EXPECT_EQ(again, path);

  std::uint64_t bdf = 0, slot = 0;
  ASSERT_EQ(get_pci_location_by_nqn(machine::controller_nqn(m_.nvme[0]), bdf, false), 0);
  EXPECT_EQ(bdf_key_text(bdf), "00000:41:00.0");
  // The slot lookup reports the port above the controller, hence a device and function of 01.2.
  ASSERT_EQ(get_slot_bdf_by_nqn(machine::controller_nqn(m_.nvme[2]), slot, true), 0);
  EXPECT_EQ(bdf_key_text(slot), "00000:40:01.2");

  // This controller exists but belongs to the other driver, so the search ends without a match and
  // must leave `path` alone.
  path = "untouched";
  EXPECT_EQ(get_devpath_by_nqn(machine::controller_nqn(m_.nvme[2]), path, false), -2) << "not on the inbox driver";
  EXPECT_EQ(path, "untouched");
  // The -2 of the path lookup passes through both wrappers unchanged, and the log prefix tells
  // which one reported it.
  EXPECT_EQ(get_pci_location_by_nqn("nqn.none", bdf, false), -2);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to get devpath of nqn nqn.none"));
  EXPECT_EQ(get_slot_bdf_by_nqn("nqn.none", slot, true), -2);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "[get_slot_bdf_by_nqn]Failed to get devpath of nqn nqn.none"));
}

TEST_F(NvmeIdentityTest, MissingPropertiesAndSetupFailures) {
  const std::string nqn = machine::controller_nqn(m_.nvme[0]);
  std::uint64_t bdf = 0;
  // Listing and Identify do not create an empty device set, so the path is still found and the
  // failure comes in open_interface_device.
  machine::add_fault({"SetupDiCreateDeviceInfoList", "", "fail", 8, 1, 0});
  EXPECT_EQ(get_pci_location_by_nqn(nqn, bdf, false), -2);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "SetupDiCreateDeviceInfoList failed: 8"));
  // Reaching this call needs both device sets to be created, so the previous fault must no longer
  // act. The log prints the code in decimal: 0xE000020B is 3758096907.
  machine::add_fault({"SetupDiOpenDeviceInfoW", "", "fail", 0xE000020B, 1, 0});
  EXPECT_EQ(get_slot_bdf_by_nqn(nqn, bdf, false), -2);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "SetupDiOpenDeviceInfoW failed: 3758096907"));
}

TEST_F(NvmeIdentityTest, TheRemovedControllerIsNotListed) {
  // The listing asks for present devices only, so one of the two inbox controllers remains and the
  // NQN of the other gives -2.
  machine::update_state([&](nlohmann::json& s) { s["controllers"][m_.nvme[0].bdf]["present"] = false; });
  std::set<std::string> inbox;
  kalvo_os_nvme_list(inbox, false);
  EXPECT_EQ(inbox.size(), 1u);
  std::string path;
  EXPECT_EQ(get_devpath_by_nqn(machine::controller_nqn(m_.nvme[0]), path, false), -2);
}

TEST_F(NvmeIdentityTest, AnOverLongNqnIsRefused) {
  machine::Machine m = machine::load_machine();
  // 24 + 220 = 244 bytes: short enough for the 256-byte field, too long for the limit of 223.
  m.nvme[0].subnqn = "nqn.2024-01.com.example:" + std::string(220, 'x');
  machine::save_machine(m);
  std::set<std::string> inbox;
  kalvo_os_nvme_list(inbox, false);
  std::string nqn = "untouched", model, serial, firmware, transport;
  std::uint64_t size = 0;
  // The set does not tell which path belongs to the changed controller, so refusals are counted
  // over all of them; exactly one shows that the other inbox controller is still accepted.
  int refused = 0;
  for (const auto& p : inbox)
    if (kalvo_os_nvme_get_info(p, nqn, model, serial, firmware, size, transport) == -22) ++refused;
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "is longer than 223 bytes"));
}

}  // namespace
}  // namespace kalvo
