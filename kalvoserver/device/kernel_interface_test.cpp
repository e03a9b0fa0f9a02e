// Round trips of every request family through the kernel-driver stand-in.
#include "device/kernel_interface.h"
#include "device/kernel_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "kernel_test_support.h"
#include "log_capture.h"
#include "machine/disks.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "machine/notifications.h"
#include "machine/state.h"
#include "sysroot.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using kalvo::testing::ScsiDiskProvider;

// Reads the image file directly with pread, past the kernel interface, so a test sees what really
// reached the disk. A failed open or short read is reported through EXPECT and the test goes on;
// bytes that were not read stay zero.
std::string read_image(const std::string& image, std::uint64_t at, std::size_t n) {
  std::string out(n, '\0');
  int fd = ::open(machine::image_path(image).c_str(), O_RDONLY);
  EXPECT_EQ(::pread(fd, out.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
  ::close(fd);
  return out;
}

// Gives each test a machine with NVMe controllers and one 64 MiB SCSI disk named sdb, and a
// KernelInterface opened on it. machine_ keeps the description the machine was set up from, so
// tests take expected models, NQNs, image names and versions from it instead of repeating them.
class KernelInterfaceTest : public kalvo::testing::SysrootTest {
 protected:
  void SetUp() override {
    machine_ = machine::default_machine(2, 128ull << 20);
    machine::ScsiDisk data;
    data.id = "sdb";
    data.image = "sdb.img";
    data.size = 64ull << 20;
    machine_.scsi.push_back(data);
    machine::init_machine(machine_, false);
    auto handle = open_kernel_interface();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // handle.
    ASSERT_TRUE(handle);
    kernel_ = KernelInterface(handle);
  }

  // Binds the controller to the product driver and returns its ready record.
  NVMeDriveInfo bound_controller(int index) {
    // The driver binding is written straight into the machine state under the controller's bdf,
    // and the query below then finds the controller by its NQN.
    machine::update_state([&](nlohmann::json& s) { s["controllers"][machine_.nvme[index].bdf]["driver"] = "kalvo"; });
    NVMeDriveInfo info{};
    // The width is 222 of the field's 223 bytes. With the record zero-initialised, the last byte
    // stays NUL even for the longest text accepted here.
    EXPECT_EQ(fill_text_field(info.nqn, sizeof info.nqn - 1, machine::controller_nqn(machine_.nvme[index])), 0);
    EXPECT_EQ(kernel_.kernel_nvme_query_info(info), 0);
    return info;
  }

  machine::Machine machine_;
  KernelInterface kernel_;
  LogCapture log_;
};

// Follows one disk through its whole life: create gives an instance number, internal I/O uses that
// number, and destroy makes it invalid. The data is checked both in the image file and through a
// read request.
TEST_F(KernelInterfaceTest, BlockDeviceMetadataGoesThroughInternalIoIntoTheDiskImage) {
  ScsiDiskProvider disks;
  BlkCreateRecord record{};
  record.nr_queues = 65;
  const std::string path = ScsiDiskProvider::disk_interface_path("sdb");
  ASSERT_EQ(fill_text_field(record.device_path, 255, path), 0);
  ASSERT_EQ(kernel_.kernel_blk_create(record), 0) << log_.dump();
  // kernel_blk_create empties the path after the PDO lookup, so the test keeps its own copy in
  // path for the second create further down.
  EXPECT_EQ(record.device_path[0], '\0');
  EXPECT_EQ(std::u16string(record.pdo_name), u"\\Device\\ScsiDisk_sdb");
  ASSERT_TRUE(valid_pd_instance(record.instance));

  // 64 MiB less 4 MiB is byte offset 62914560, which leaves ample room for the 4096-byte header
  // before the end of the disk.
  const std::uint64_t metadata = (64ull << 20) - (4 << 20);  // somewhere behind a data area
  std::string header(4096, '\0');
  std::memcpy(header.data(), "KalvoTech Magic", 15);
  InternalIoRequest write{5, record.instance, kInternalWrite, 0, reinterpret_cast<std::uintptr_t>(header.data()),
                          metadata, header.size()};
  ASSERT_EQ(kernel_.kernel_pci_internal_io(write), 0);
  EXPECT_EQ(read_image("sdb.img", metadata, 15), "KalvoTech Magic");

  // The header contains no 'x', so the comparison below can hold only if the read replaced all
  // 4096 bytes.
  std::string back(4096, 'x');
  InternalIoRequest read = write;
  read.type = kInternalRead;
  read.buffer = reinterpret_cast<std::uintptr_t>(back.data());
  ASSERT_EQ(kernel_.kernel_pci_internal_io(read), 0);
  EXPECT_EQ(back, header);

  EXPECT_EQ(kernel_.kernel_blk_reset(0, record.instance), 0);
  // A fresh record is needed because the first one has lost its path and now carries a
  // driver-written instance.
  BlkCreateRecord again{};
  again.nr_queues = 65;
  fill_text_field(again.device_path, 255, path);
  EXPECT_EQ(kernel_.kernel_blk_create(again), -5) << "the disk is a block device already";
  EXPECT_EQ(kernel_.kernel_blk_destroy(record.instance), 0);
  // Reuses the read request with the old instance number. The driver's refusal, 1167
  // (ERROR_DEVICE_NOT_CONNECTED), comes back as -5 and appears in the log line checked next.
  EXPECT_EQ(kernel_.kernel_pci_internal_io(read), -5) << "the instance is gone";
  EXPECT_TRUE(log_.contains("IOCTL_PCI_INTERNAL_IO with error 1167"));
}

TEST_F(KernelInterfaceTest, APathThatIsNoInterfaceFailsBeforeTheDriverIsAsked) {
  BlkCreateRecord record{};
  record.nr_queues = 65;
  // The text fits the 256-byte field, so the length check passes and the failure comes from
  // opening the interface, which gives -2 and not -22.
  fill_text_field(record.device_path, 255, "\\\\?\\scsi#disk&ven_none#0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  EXPECT_EQ(kernel_.kernel_blk_create(record), -2);
  // 3758096933 is 0xE0000225, the SetupAPI error for an interface that does not exist, printed as
  // an unsigned decimal.
  EXPECT_TRUE(log_.contains(spdlog::level::err, "SetupDiOpenDeviceInterface failed: 3758096933"));
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to get PDO name of \\\\?\\scsi#disk&ven_none"));
  EXPECT_NE(record.device_path[0], '\0') << "the record keeps its path";
  EXPECT_FALSE(machine::read_state()["kdriver"].contains("instances")) << "nothing reached the driver";
}

// Runs the per-controller requests in sequence on one bound controller, then checks a not-ready
// answer and a refused drive-group id.
TEST_F(KernelInterfaceTest, NvmeControllersOfTheDriverAnswerTheirRequests) {
  NVMeDriveInfo info = bound_controller(1);
  EXPECT_EQ(info.instance, 0u);
  // A shift of 9 means 512-byte sectors, which is the size of the write further down.
  EXPECT_EQ(info.lba_shift, 9);
  EXPECT_GE(info.mdts, 32);
  EXPECT_EQ(info.mpsmin, 0);
  // The model field has 40 blank-padded bytes and no terminator, so the string is built with an
  // explicit length and only its prefix is compared.
  EXPECT_EQ(std::string(info.model, 40).substr(0, machine_.nvme[1].model.size()), machine_.nvme[1].model);

  const std::uint32_t n = info.instance;
  EXPECT_EQ(kernel_.kernel_pci_nvme_ctrler_disable(n), 0);
  EXPECT_EQ(kernel_.kernel_dblfw_setup(n, 65, 0), 0);
  EXPECT_EQ(kernel_.kernel_pci_nvme_reset(0, n), 0);
  EXPECT_EQ(kernel_.kernel_dblfw_clear(n), 0);
  EXPECT_EQ(kernel_.kernel_forcekmem_set(machine::controller_nqn(machine_.nvme[1])), 0);
  EXPECT_EQ(kernel_.kernel_pd_set_dgid(machine::controller_nqn(machine_.nvme[1]), 1), 0);

  std::string sector(512, 'M');
  // Writes one 512-byte sector at byte offset 4096, not at sector 4096; the image is then read at
  // the same byte offset.
  InternalIoRequest io{1, n, kInternalWrite, 0, reinterpret_cast<std::uintptr_t>(sector.data()), 4096, 512};
  ASSERT_EQ(kernel_.kernel_pci_internal_io(io), 0);
  EXPECT_EQ(read_image(machine_.nvme[1].namespaces[0].image, 4096, 4), "MMMM");
  EXPECT_EQ(kernel_.kernel_pci_nvme_dealloc(n), 0);
  // The same four bytes were just seen as MMMM, so reading zeros here shows that the deallocation
  // discarded the written data.
  EXPECT_EQ(read_image(machine_.nvme[1].namespaces[0].image, 4096, 4), std::string(4, '\0'));

  // The fault is keyed by request code: 0x42410 is 0x40000 | (0x904 << 2), the code of
  // IOCTL_NVME_QUERY_INFO. It is used up by one request, so the first query below gives -12 and
  // the second succeeds.
  machine::add_fault({"DeviceIoControl:0x42410", "", "not_ready", 0, 1, 0});
  NVMeDriveInfo waiting{};
  fill_text_field(waiting.nqn, 222, machine::controller_nqn(machine_.nvme[1]));
  EXPECT_EQ(kernel_.kernel_nvme_query_info(waiting), -12);
  EXPECT_EQ(kernel_.kernel_nvme_query_info(waiting), 0);
  // The wrapper passes the group id through unchecked; it is the driver that refuses 4, and the
  // wrapper reports that as -5.
  EXPECT_EQ(kernel_.kernel_dblfw_setup(n, 65, 4), -5) << "drive-group ids are 0-3";
}

// A request the driver completes later: the core waits for it in
// GetOverlappedResult and gets its result, or its error.
TEST_F(KernelInterfaceTest, RequestsCompletedLaterAreWaitedFor) {
  // Taken before the delay is set up, as the reference for the delayed query of the same
  // controller.
  const NVMeDriveInfo now = bound_controller(0);
  // This setting outlives the kernel interface calls, so the last line puts it back to 1. The
  // checks in between are EXPECTs, which do not leave the test early on failure.
  platform::set_time_scale(0);
  machine::add_fault({"DeviceIoControl:0x42410", "", "delay", 0, 1, 50});
  NVMeDriveInfo later{};
  fill_text_field(later.nqn, 222, machine::controller_nqn(machine_.nvme[0]));
  EXPECT_EQ(kernel_.kernel_nvme_query_info(later), 0) << log_.dump();
  EXPECT_EQ(std::memcmp(&later, &now, sizeof now), 0) << "the record comes back once the request is done";
  EXPECT_TRUE(machine::list_faults().empty());

  std::string sector(512, 'L');
  InternalIoRequest io{1, now.instance, kInternalWrite, 0, reinterpret_cast<std::uintptr_t>(sector.data()), 0, 512};
  // 0x4246C is IOCTL_PCI_INTERNAL_IO. This time the delayed request ends in ERROR_IO_DEVICE
  // (1117), so the error has to surface from the wait and not from DeviceIoControl.
  machine::add_fault({"DeviceIoControl:0x4246C", "", "delay", win::ERROR_IO_DEVICE, 1, 50});
  log_.clear();
  EXPECT_EQ(kernel_.kernel_pci_internal_io(io), -5);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "GetOverlappedResult failed, error1117")) << log_.dump();
  EXPECT_NE(read_image(machine_.nvme[0].namespaces[0].image, 0, 4), "LLLL") << "a failed request wrote nothing";
  platform::set_time_scale(1);
}

TEST_F(KernelInterfaceTest, SimulatedDrivesTakeAndGiveBackIds) {
  // The first id is not assumed to be 0. While id + 1 stays taken, freeing id opens a gap below
  // it, and the next allocation must fill that gap.
  const int id = kernel_.kernel_alloc_id();
  ASSERT_GE(id, 0);
  EXPECT_EQ(kernel_.kernel_alloc_id(), id + 1);
  EXPECT_EQ(kernel_.kernel_free_id(id), 0);
  EXPECT_EQ(kernel_.kernel_alloc_id(), id) << "the lowest free id comes back";
  // 31 is a valid number but was not handed out in this test, so the refusal comes from the
  // driver.
  EXPECT_EQ(kernel_.kernel_free_id(31), -5);
  EXPECT_TRUE(log_.contains("Failed to free ID"));
}

TEST_F(KernelInterfaceTest, AVirtualDriveIsAKalvoDiskFromCreateToDestroy) {
  // The group has 4096 blocks of 4096 bytes, 16 MiB; the drive below takes the first 1024 blocks,
  // 4 MiB.
  ASSERT_EQ(kernel_.kernel_dg_create({4096, 0, 0}), 0);
  VDDescriptor vd{};
  vd.block_offset = 0;
  vd.block_count = 1024;
  vd.dg_id = 0;
  vd.vd_id = 0;
  vd.ready = 1;
  ASSERT_EQ(fill_text_field(vd.nqn, 222, "nqn.2022-06.com.kalvo:dg0vd0"), 0);
  // The descriptor's model, serial and firmware fields are blank-padded without a terminator, so
  // each is filled with spaces before its text is copied in. The listed disk shows the model with
  // the padding removed.
  std::memset(vd.model, ' ', 40);
  std::memcpy(vd.model, "SER0001", 7);
  std::memset(vd.serial, ' ', 20);
  std::memcpy(vd.serial, "0123456789ABCDEF", 16);
  std::memset(vd.fw_rev, ' ', 8);
  std::memcpy(vd.fw_rev, "0.01", 4);
  ASSERT_EQ(kernel_.kernel_vd_create(vd), 0);

  auto disks = machine::list_virtual_disks(machine::read_state());
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].vendor, "KALVO");
  EXPECT_EQ(disks[0].model, "SER0001");
  EXPECT_EQ(disks[0].nqn, "nqn.2022-06.com.kalvo:dg0vd0");
  EXPECT_EQ(disks[0].size, 1024ull * 4096);
  auto notes = machine::pending_notifications(machine::read_state());
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().type, "device_arrival");
  EXPECT_EQ(notes.back().path, disks[0].path);

  EXPECT_EQ(kernel_.kernel_vd_resume((1ull << 32) | 0), 0);
  EXPECT_EQ(kernel_.kernel_dg_reset(0), 0);
  EXPECT_EQ(kernel_.kernel_vd_destroy(0), 0);
  EXPECT_TRUE(machine::list_virtual_disks(machine::read_state()).empty());
  EXPECT_EQ(machine::pending_notifications(machine::read_state()).back().type, "device_removal");
  // The group is destroyed after its drive. Repeating the call shows that it is gone: the driver
  // answers 1168 (ERROR_NOT_FOUND).
  EXPECT_EQ(kernel_.kernel_dg_destroy(0), 0);
  log_.clear();
  EXPECT_EQ(kernel_.kernel_dg_destroy(0), -5);
  EXPECT_TRUE(log_.contains("IOCTL_DG_DESTROY with error 1168")) << log_.dump();
}

TEST_F(KernelInterfaceTest, DmaMemoryMapsAndUnmapsExactly) {
  DmaPoolRecord pool{};
  PreallocTable table{};
  ASSERT_EQ(kernel_.kernel_get_dma_pool(pool), 0);
  ASSERT_EQ(kernel_.kernel_get_prealloc_mem(table), 0);
  ASSERT_GE(pool.node_count, 1u);
  // The address tables are indexed by node id and not by position in node_ids, so the first id is
  // looked up before kern_addr is used.
  const std::uint32_t node = pool.node_ids[0];
  // kern_pgnr is 32 bits wide, so it is widened before the multiplication; otherwise 1048576
  // pages, 4 GiB, would wrap to 0.
  const std::uint64_t kern_bytes = std::uint64_t{pool.kern_pgnr} * 4096;

  const std::uint64_t ipc = kernel_.kernel_map_phys(table.addr[0], 4096);
  const std::uint64_t kern = kernel_.kernel_map_phys(pool.kern_addr[node], kern_bytes);
  ASSERT_NE(ipc, 0u);
  ASSERT_NE(kern, 0u);
  std::memset(reinterpret_cast<void*>(ipc), 0x11, 4096);  // the pages are real memory
  // Writing to the last page shows that the mapping covers its full length and not only its start.
  std::memset(reinterpret_cast<void*>(kern + kern_bytes - 4096), 0x22, 4096);
  EXPECT_EQ(kernel_.kernel_map_phys(table.addr[0], 4096), ipc) << "the same bytes at the same address";

  // An unmap must match address and length exactly. These two refusals leave the mapping count
  // alone, so the two successful unmaps below still balance the two maps and the third fails.
  EXPECT_FALSE(kernel_.kernel_unmap_phys(table.addr[0], ipc, 8192));
  EXPECT_FALSE(kernel_.kernel_unmap_phys(table.addr[0], ipc + 4096, 4096));
  EXPECT_TRUE(kernel_.kernel_unmap_phys(table.addr[0], ipc, 4096));
  EXPECT_TRUE(kernel_.kernel_unmap_phys(table.addr[0], ipc, 4096)) << "it was mapped twice";
  EXPECT_FALSE(kernel_.kernel_unmap_phys(table.addr[0], ipc, 4096));
  EXPECT_TRUE(kernel_.kernel_unmap_phys(pool.kern_addr[node], kern, kern_bytes));
  EXPECT_EQ(kernel_.kernel_map_phys(0x1000, 4096), 0u) << "not the driver's memory";
}

TEST_F(KernelInterfaceTest, VersionAndCpuCountComeFromTheMachine) {
  std::string version;
  ASSERT_EQ(kernel_.kernel_get_version(version), 0);
  EXPECT_EQ(version, machine_.kdriver.version);
  machine_.kdriver.version = std::string(64, '7');
  // The saved description takes effect on the handle that is already open; nothing is reopened
  // before the next version request.
  machine::save_machine(machine_);
  ASSERT_EQ(kernel_.kernel_get_version(version), 0);
  EXPECT_EQ(version, std::string(64, '7')) << "64 bytes without a NUL give 64 characters";
  EXPECT_EQ(kernel_.kernel_get_cpu_nr(), machine_.identity.cpu_count);
}

// 0x7FFFFFFF, or 2147483647, is the largest count an int can hold. One more would turn negative in
// the cast and look like an error code.
TEST(KernelRecords, ACpuCountBeyondIntIsAFailureNotANegativeCount) {
  EXPECT_EQ(cpu_count_result(128), 128);
  EXPECT_EQ(cpu_count_result(0x7FFFFFFFu), 0x7FFFFFFF);
  EXPECT_EQ(cpu_count_result(0x80000000u), -5);
  EXPECT_EQ(cpu_count_result(0xFFFFFFFFu), -5);
}

}  // namespace
}  // namespace kalvo
