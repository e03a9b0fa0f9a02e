// The storage devices as SetupAPI and the storage requests show them.
#include "devices/storage_devices.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "machine/disks.h"
#include "machine/machine.h"
#include "machine/state.h"
#include "sysroot.h"
#include "win/device_io.h"
#include "win/file.h"
#include "win/handles.h"
#include "win/setupapi.h"
#include "win/storage.h"
#include "win/text.h"

namespace kalvo::platform {
namespace {

std::string text_property(const win::DeviceNode& node, const win::DEVPROPKEY& key) {
  const win::DeviceProperty* p = node.property(key);
  if (!p || p->type != win::DEVPROP_TYPE_STRING) return "<none>";
  return win::to_utf8(reinterpret_cast<const char16_t*>(p->data.data()));
}

// The result points into the caller's vector, so the snapshot must stay alive and unchanged while
// the node is used. An id that isn't listed gives nullptr, which callers check before going on.
const win::DeviceNode* find(const std::vector<win::DeviceNode>& tree, const std::string& id) {
  for (const auto& n : tree)
    if (win::to_utf8(n.instance_id) == id) return &n;
  return nullptr;
}

class StorageDevicesTest : public kalvo::testing::SysrootTest {
 protected:
  // Leaves one controller on each driver: nvme[0] keeps its default binding and nvme[1] is moved
  // to the product driver through state.json. The nonzero NUMA node on nvme[1] makes a node that
  // is wrongly reported as 0 show up. It is set before init_machine receives the model.
  void SetUp() override {
    m_ = machine::default_machine(2, 32ull << 20);
    m_.nvme[1].numa_node = 1;
    machine::init_machine(m_, false);
    machine::update_state([&](nlohmann::json& s) { s["controllers"][m_.nvme[1].bdf]["driver"] = "kalvo"; });
  }
  machine::Machine m_;
};

TEST_F(StorageDevicesTest, ControllersShowTheirDriverLocationAndParentPort) {
  const auto tree = win::device_tree_snapshot();
  struct Expect {
    int index;
    const char* desc;
    const char* inf;
    const char* location;
    const char* port_location;
  };
  // Location texts count in decimal, so bus 65 is 0x41 in hex. The two ports share bus 64 and
  // device 1 and differ only in their function, which catches a controller attached to the wrong
  // port.
  for (const Expect& e : {Expect{0, "Standard NVM Express Controller", "stornvme.inf", "PCI bus 65, device 0, function 0",
                                 "PCI bus 64, device 1, function 0"},
                          Expect{1, "Kalvo NVMe Controller", "oem42.inf", "PCI bus 66, device 0, function 0",
                                 "PCI bus 64, device 1, function 1"}}) {
    const machine::NvmeController& c = m_.nvme[e.index];
    const win::DeviceNode* node = find(tree, nvme_controller_instance_id(c));
    ASSERT_TRUE(node) << c.bdf;
    EXPECT_EQ(text_property(*node, win::DEVPKEY_Device_DriverDesc), e.desc);
    EXPECT_EQ(text_property(*node, win::DEVPKEY_Device_FriendlyName), e.desc);
    EXPECT_EQ(text_property(*node, win::DEVPKEY_Device_DriverInfPath), e.inf);
    EXPECT_EQ(text_property(*node, win::DEVPKEY_Device_LocationInfo), e.location);
    // The parent link is held twice, as a property and as a node field. Both must agree, and the
    // id must lead to a port in the same snapshot.
    const std::string parent = text_property(*node, win::DEVPKEY_Device_Parent);
    EXPECT_EQ(parent, win::to_utf8(node->parent));
    const win::DeviceNode* port = find(tree, parent);
    ASSERT_TRUE(port) << parent;
    EXPECT_EQ(text_property(*port, win::DEVPKEY_Device_LocationInfo), e.port_location);
    const win::DeviceProperty* numa = node->property(win::DEVPKEY_Device_Numa_Node);
    ASSERT_TRUE(numa && numa->type == win::DEVPROP_TYPE_UINT32);
    std::uint32_t n = 0;
    // Property data is a byte buffer, so the value is copied out instead of read through a cast
    // pointer.
    std::memcpy(&n, numa->data.data(), 4);
    EXPECT_EQ(n, static_cast<std::uint32_t>(c.numa_node));
    ASSERT_EQ(node->interfaces.size(), 1u);
    EXPECT_EQ(win::to_utf8(node->interfaces[0].path), storage_port_path(c));
  }
  // Only the inbox driver's controller has an NVMe disk below it.
  int nvme_disks = 0;
  // The else belongs to the inner if: a node is either counted as a child of nvme[0] or must not
  // be a child of nvme[1].
  for (const auto& n : tree)
    if (win::to_utf8(n.parent) == nvme_controller_instance_id(m_.nvme[0])) ++nvme_disks;
    else EXPECT_NE(win::to_utf8(n.parent), nvme_controller_instance_id(m_.nvme[1]));
  EXPECT_EQ(nvme_disks, 1);
}

TEST_F(StorageDevicesTest, ControllerNodesAreTheOnePlaceOfTheirData) {
  const auto nodes = list_nvme_controller_nodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_FALSE(nodes[0].product_driver);
  EXPECT_TRUE(nodes[1].product_driver);
  const auto tree = win::device_tree_snapshot();
  for (const auto& n : nodes) {
    const win::DeviceNode* in_tree = find(tree, win::to_utf8(n.node.instance_id));
    ASSERT_TRUE(in_tree);
    // Compares only the number of properties, so a property with a changed value would still pass
    // here.
    EXPECT_EQ(in_tree->properties.size(), n.node.properties.size());
  }
}

TEST_F(StorageDevicesTest, IdentifyDataCarriesTheMachinesValues) {
  const machine::NvmeController& c = m_.nvme[0];
  const auto id = identify_controller_data(c);
  ASSERT_EQ(id.size(), 4096u);
  // The vendor id is little-endian: bytes 4D 14 give 0x4D | 0x1400 = 0x144D.
  EXPECT_EQ(id[0] | id[1] << 8, c.vendor_id);
  // The serial fills bytes 4 to 23, padded with spaces and without a NUL. It may hold at most 20
  // characters, because the padding length is an unsigned subtraction.
  EXPECT_EQ(std::string(id.begin() + 4, id.begin() + 24), c.serial + std::string(20 - c.serial.size(), ' '));
  EXPECT_EQ(id[77], c.mdts);
  EXPECT_EQ(id[525], c.vwc);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&id[768])), c.subnqn);
  const auto ns = identify_namespace_data(c, 1);
  ASSERT_EQ(ns.size(), 4096u);
  std::uint64_t nsze = 0;
  std::memcpy(&nsze, ns.data(), 8);
  // The size is counted in blocks, not bytes: 32 MiB / 512 = 65536.
  EXPECT_EQ(nsze, (32ull << 20) / 512);
  EXPECT_EQ(ns[33], 1);
  EXPECT_TRUE(identify_namespace_data(c, 2).empty());
}

TEST_F(StorageDevicesTest, VolumesAndTheSystemDirectory) {
  std::vector<char16_t> buffer(300, 0);
  // The returned length leaves out the terminating NUL: "C:\Windows" is 10 characters.
  ASSERT_EQ(win::get_windows_directory_w(buffer.data(), 300), 10u);
  EXPECT_EQ(std::u16string(buffer.data()), u"C:\\Windows");
  ASSERT_TRUE(win::get_volume_path_name_w(u"C:\\Windows", buffer.data(), 300));
  EXPECT_EQ(std::u16string(buffer.data()), u"C:\\");
  ASSERT_TRUE(win::get_volume_name_for_volume_mount_point_w(u"C:\\", buffer.data(), 300));
  // Copied because the following calls reuse the buffer.
  const std::u16string volume(buffer.data());
  EXPECT_EQ(volume.substr(0, 11), u"\\\\?\\Volume{");
  EXPECT_EQ(volume.back(), u'\\');
  EXPECT_FALSE(win::get_volume_name_for_volume_mount_point_w(u"D:\\", buffer.data(), 300));
  EXPECT_EQ(win::get_last_error(), win::ERROR_FILE_NOT_FOUND);

  win::HANDLE find = win::find_first_volume_w(buffer.data(), 300);
  ASSERT_NE(find, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::u16string(buffer.data()), volume);
  // The first volume came with the find handle, so with a single volume the very next step ends
  // the listing.
  EXPECT_FALSE(win::find_next_volume_w(find, buffer.data(), 300));
  EXPECT_EQ(win::get_last_error(), win::ERROR_NO_MORE_FILES);
  EXPECT_TRUE(win::find_volume_close(find));

  // The volume answers its extents: the whole system disk.
  win::HANDLE h = win::create_file_w(volume.substr(0, volume.size() - 1), 0, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                                     win::OPEN_EXISTING, win::FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
  std::vector<std::uint8_t> extents(1024);
  win::DWORD returned = 0;
  ASSERT_TRUE(win::device_io_control(h, win::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, extents.data(), 1024,
                                     &returned, nullptr));
  // One extent takes 32 bytes: the count and its padding fill 8, then the extent fills 24, with
  // the disk number at 8, the starting offset at 16 and the length at 24.
  ASSERT_EQ(returned, 32u);
  // Starts at 9 so that the expected disk number 0 must really come from the reply.
  std::uint32_t count = 0, disk = 9;
  std::uint64_t length = 0;
  std::memcpy(&count, &extents[0], 4);
  std::memcpy(&disk, &extents[8], 4);
  std::memcpy(&length, &extents[24], 8);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(disk, 0u) << "the system disk is disk 0";
  EXPECT_EQ(length, m_.scsi[0].size);
  win::close_handle(h);
}

TEST_F(StorageDevicesTest, ARemovedControllerCannotBeOpened) {
  const std::string port = storage_port_path(m_.nvme[0]);
  win::HANDLE h = win::create_file_a(port, win::GENERIC_READ | win::GENERIC_WRITE, 0, win::OPEN_EXISTING, 0);
  ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
  // The handle was opened without sharing, so it is closed first; otherwise the later open could
  // fail for that reason and prove nothing about the removal.
  win::close_handle(h);
  machine::update_state([&](nlohmann::json& s) { s["controllers"][m_.nvme[0].bdf]["present"] = false; });
  EXPECT_EQ(win::create_file_a(port, win::GENERIC_READ | win::GENERIC_WRITE, 0, win::OPEN_EXISTING, 0),
            win::INVALID_HANDLE_VALUE);
  // Only the controller was marked absent, yet its namespace's disk must go with it.
  EXPECT_EQ(win::create_file_a(nvme_disk_path(m_.nvme[0], m_.nvme[0].namespaces[0]), win::GENERIC_READ, 0,
                               win::OPEN_EXISTING, 0),
            win::INVALID_HANDLE_VALUE);
}

TEST_F(StorageDevicesTest, RawDiskTransfersMoveWholeSectorsOnly) {
  // nvme[0] is on the inbox driver: its namespace is a disk of 512-byte sectors.
  ASSERT_EQ(m_.nvme[0].namespaces[0].lba_size, 512u);
  win::HANDLE h = win::create_file_a(nvme_disk_path(m_.nvme[0], m_.nvme[0].namespaces[0]),
                                     win::GENERIC_READ | win::GENERIC_WRITE, 0, win::OPEN_EXISTING, 0);
  ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
  std::vector<std::uint8_t> buf(1024, 0x5A);
  win::DWORD moved = 0;
  EXPECT_FALSE(win::write_file(h, buf.data(), 100, &moved));  // a partial sector
  EXPECT_EQ(win::get_last_error(), win::ERROR_INVALID_PARAMETER);
  // Moving to an unaligned offset succeeds; the transfer is what gets refused. The 512-byte length
  // is valid here, so the start at 256 is the only cause.
  ASSERT_TRUE(win::set_file_pointer_ex(h, 256, nullptr, win::FILE_BEGIN));  // inside a sector
  EXPECT_FALSE(win::read_file(h, buf.data(), 512, &moved));
  EXPECT_EQ(win::get_last_error(), win::ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(win::set_file_pointer_ex(h, 512, nullptr, win::FILE_BEGIN));
  // Starts at 512 and ends at 1536, both multiples of 512, so exactly two sectors are written.
  EXPECT_TRUE(win::write_file(h, buf.data(), 1024, &moved));
  EXPECT_EQ(moved, 1024u);
  win::close_handle(h);
}

}  // namespace
}  // namespace kalvo::platform
