/*
 * Checks the tree from several sides: through libpci, by editing a config file directly, and with
 * read_slot_indicators as the view of what is on disk. The tests set up their machine with
 * init_machine and change the Machine before that call where the stored files must show the
 * change. The last test covers machine.yaml, written and loaded again.
 */
#include "machine/pci_tree.h"

#include <fstream>

#include <gtest/gtest.h>

extern "C" {
#include <pci/pci.h>
}

#include "sysroot.h"

namespace kalvo::machine {
namespace {

using kalvo::testing::SysrootTest;

class PciTreeTest : public SysrootTest {};

TEST_F(PciTreeTest, SlotPortsReadThroughLibpciAsRootPortsWithTheirIndicators) {
  Machine m = default_machine(2, 128ull << 20);
  m.slots[1].attention_indicator = false;
  init_machine(m, false);

  pci_access* a = pci_alloc();
  select_pci_access_method(a);
  pci_init(a);
  auto addr = *parse_bdf(m.slots[1].bdf);
  pci_dev* d = pci_get_dev(a, 0, addr.bus, addr.device, addr.function);
  pci_cap* cap = pci_find_cap(d, PCI_CAP_ID_EXP, PCI_CAP_NORMAL);
  ASSERT_NE(cap, nullptr);
  EXPECT_EQ(cap->addr, kPortExpressCapability);
  // 0x18 masks bits 3 and 4, the attention and power indicators; only bit 4 may be left for this
  // slot.
  EXPECT_EQ(pci_read_long(d, cap->addr + 0x14) & 0x18, 0x10u) << "power indicator only";
  EXPECT_EQ(pci_read_word(d, cap->addr + 0x18), 0x03C0);
  // Offset 0x19 is the high byte of Slot Control, so 0x03C0 becomes 0x01C0: power goes from 3
  // (off) to 1 (on) and the attention bits in the low byte stay.
  pci_write_byte(d, cap->addr + 0x19, 0x01);
  pci_free_dev(d);
  pci_dev* probe = pci_get_dev(a, 0, 0xff, 0x1e, 3);
  EXPECT_EQ(pci_read_byte(probe, kCpuProbeSkuOffset), 0xC0);
  pci_free_dev(probe);
  pci_cleanup(a);

  // Reads the files again without libpci, which shows that the write reached the disk.
  auto shown = read_slot_indicators(m);
  ASSERT_EQ(shown.size(), static_cast<std::size_t>(kChassisSlotPorts));
  EXPECT_EQ(shown[0].power, "off");
  EXPECT_EQ(shown[0].attention, "off");
  EXPECT_EQ(shown[1].power, "on");
  EXPECT_EQ(shown[1].attention, "absent");
  EXPECT_EQ(shown[1].slot_control, 0x01C0);
}

TEST_F(PciTreeTest, RewritingTheTreeKeepsIndicatorStatesAndAddsNewSlots) {
  Machine m = default_machine(1, 128ull << 20);
  init_machine(m, false);
  auto file = pci_config_file(*parse_bdf(m.slots[0].bdf));
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    // Changes only the low byte of Slot Control: 0x40 >> 6 is 1, attention on.
    f.seekp(kPortExpressCapability + 0x18);
    f.put(static_cast<char>(0x40));
  }
  m.slots.push_back(Slot{"0000:80:02.0"});
  // The edited port already has a config file and is passed over; only the added slot gets a new
  // one, with its indicators off.
  write_pci_tree(m);
  auto shown = read_slot_indicators(m);
  EXPECT_EQ(shown[0].attention, "on");
  EXPECT_TRUE(shown.back().readable);
  EXPECT_EQ(shown.back().power, "off");
}

TEST_F(PciTreeTest, MachineFileKeepsBmcAndProbeAndReadsOlderServerTypes) {
  Machine m = default_machine(2, 128ull << 20);
  m.bmc.server_type = 0x21;
  m.cpu_probe.sku_byte = 0x40;
  init_machine(m, false);
  Machine back = load_machine();
  EXPECT_EQ(back.bmc.server_type, 0x21);
  ASSERT_EQ(back.bmc.bays.size(), 2u);
  EXPECT_EQ(back.bmc.bays[1].bdf, "0000:42:00.0");
  EXPECT_EQ(back.bmc.bays[1].slot, 1);
  EXPECT_TRUE(back.cpu_probe.present);
  EXPECT_EQ(back.cpu_probe.sku_byte, 0x40);

  sysroot_.write(machine_dir() / "machine.yaml", "bmc: {present: true, server_type: \"\"}\n");
  EXPECT_EQ(load_machine().bmc.server_type, 0);
  // A BDF that does not parse already fails the load, before a tree is written from it.
  sysroot_.write(machine_dir() / "machine.yaml", "slots: [{bdf: nonsense}]\n");
  EXPECT_THROW(load_machine(), MachineError);
}

}  // namespace
}  // namespace kalvo::machine
