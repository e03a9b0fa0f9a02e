/*
 * Builds a working drive-group stack step by step and turns a failed step into an exception
 * through require. The constructor starts the engine and a GpuThreadDouble, which launches nothing
 * until a kick. add_member, create_group and create_virtual_drive are then called in that order,
 * since each uses what the one before set up. Queue descriptors and staged group records are only
 * prepared in memory, and relaunch makes the gpu thread take them up. member_queues_ and groups_
 * remember what was set up, so that set_up_again and restage can repeat it. DiskHandle and the
 * image functions reach the same data from the disk side and from the backing files.
 */
#include "gpu/testing/data_path_rig.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "device/kalvo_handle.h"
#include "gpu/device_tables.h"
#include "gpu/ipc_page_access.h"
#include "gpu/gpu_api.h"
#include "kdriver/nvme_controller.h"
#include "machine/disks.h"
#include "machine/state.h"
#include "win/file.h"
#include "win/handles.h"
#include "win/text.h"

namespace kalvo::testing {

namespace {

namespace pg = platform::gpu;

// Equal to the default of Staging::state, so a restage with default settings keeps the state
// create_group gave.
constexpr std::uint16_t kOptimal = 2;

void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// The transfer size and shift the service puts into a virtual drive's descriptor.
void transfer_geometry(std::uint16_t mode, int n, std::uint32_t* max_transfer, std::uint8_t* shift) {
  if (mode == 4 || mode == 5) {
    const int d = n - (mode == 5 ? 2 : 1);
    *max_transfer = static_cast<std::uint32_t>(std::min(124 * d, 2048) / (4 * d) * (4 * d));
    *shift = 5;
    // Adds one to the shift for each doubling of 128 that still fits, up to 9. For 2016, the steps
    // 256, 512 and 1024 fit and 2048 does not, so the shift is 8; a limit below 256 keeps 5.
    for (std::uint32_t c = 128; *max_transfer >= 256 && *shift < 9 && 2 * c <= *max_transfer; c *= 2) ++*shift;
    return;
  }
  if (mode == 2) {
    *max_transfer = 128;
    *shift = 5;
    return;
  }
  *max_transfer = static_cast<std::uint32_t>(std::min(128 * n, 2048));
  *shift = 5;
  // Adds the whole part of log2(n), up to 9: four members give a limit of 512 and a shift of 7.
  // From 16 members on, both the limit (2048) and the shift (9) stay the same.
  for (int m = n; m >= 2 && *shift < 9; m >>= 1) ++*shift;
}

// Fixed-width field without a terminator: shorter text is filled up with `pad`, longer text is cut
// at `width`.
void put_text(char* field, std::size_t width, const std::string& text, char pad) {
  std::memset(field, pad, width);
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

}  // namespace

DataPathRig::DataPathRig() {
  kernel_ = KernelInterface(open_kernel_interface());
  require(kernel_.handle() != nullptr, "no kernel interface");
  require(pg::gpu_api().nvml_init() == pg::NvmlReturn::success, "NVML");
  // The descriptor table is filled before the engine starts, because init_device_tables runs
  // inside the start through the callback below.
  fill_nvme_qps();
  engine_ = start_gpu_engine(kernel_, GpuStartSettings{false, 0},
                             [](const std::shared_ptr<GPUDevice>&, const std::shared_ptr<DMASpace>& dma) {
                               return init_device_tables(dma->pool_record(), dma->addr_offs());
                             });
  require(engine_.status == 0, fmt::format("GPU engine start: {}", engine_.status));
  device_ = std::make_unique<SeamEngineDevice>();
  // A CPU count that is zero or negative falls back to 64; larger machines are capped at 128.
  const int cpus = kernel_.kernel_get_cpu_nr();
  // Members the GPU fails are disabled as the service disables them.
  thread_ = std::make_unique<GpuThreadDouble>(*device_, engine_.ipc_desc, cpus > 0 ? std::min(cpus, 128) : 64,
                                              [this](int inst, std::uint8_t, int) {
                                                // Only a result of -16 is reported as not stopped;
                                                // other errors count as stopped. The callback uses
                                                // kernel_ through `this`, so the thread must end
                                                // before kernel_ goes.
                                                return kernel_.kernel_pci_nvme_ctrler_disable(
                                                           static_cast<std::uint32_t>(inst)) != -16;
                                              });
}

// The order matters. The gpu thread is joined first, because it uses the device, the IPCPage and
// kernel_. The doorbell mappings are then undone while engine_.gpu still exists, and the
// controllers are stopped before the engine's memory is released.
DataPathRig::~DataPathRig() {
  thread_.reset();
  device_.reset();
  for (const PageDesc& d : doorbell_maps_) engine_.gpu->unmap_host_mem_now(d.phys_addr, 4096);
  kdriver::stop_controllers();
  engine_ = GpuEngine{};
  free_device_buffers();
}

RigMember DataPathRig::add_member(const machine::NvmeController& controller, bool forwarding) {
  NVMeDriveInfo info{};
  const std::string nqn = machine::controller_nqn(controller);
  // At most size - 1 bytes are copied into the zeroed field, so the name stays terminated.
  std::memcpy(info.nqn, nqn.data(), std::min(nqn.size(), sizeof info.nqn - 1));
  require(kernel_.kernel_nvme_query_info(info) == 0, "query " + nqn);
  const int inst = static_cast<int>(info.instance);
  // The controller is disabled while its doorbells are arranged, and the reset below brings it up
  // again.
  require(kernel_.kernel_pci_nvme_ctrler_disable(info.instance) == 0, "disable");
  PageDesc doorbells;
  std::uint32_t stride = 4;
  if (forwarding) {
    require(kernel_.kernel_dblfw_setup(info.instance, info.nr_io_queues, 0) == 0, "forwarding");
    // Forwarded doorbells live in a page of the DMA space, packed 4 bytes apart whatever stride
    // the controller reports.
    doorbells = engine_.dma->get_pd_dbl_page(inst);
  } else {
    // NVMe doorbell registers begin 4096 bytes into the register space. The controller's own
    // stride applies here, and the mapping is kept so that the destructor can undo it.
    doorbells = engine_.gpu->map_host_mem(info.register_space + 4096, 4096, false);
    require(doorbells.phys_addr != 0, "doorbell mapping");
    doorbell_maps_.push_back(doorbells);
    stride = info.doorbell_stride;
  }
  require(kernel_.kernel_pci_nvme_reset(0, info.instance) == 0, "reset");
  // Must be stored before describe_queues, which looks the member up with at() and throws for an
  // unknown instance.
  member_queues_[inst] = MemberQueues{doorbells, stride, std::min<int>(info.nr_io_queues + 1, kPdQueuePairs)};
  describe_queues(inst);
  ipc::write_pd_slot(page(), inst, 1, ~std::uint64_t{0});
  RigMember m;
  m.instance = inst;
  m.nsid = info.nsid;
  m.lba_shift = info.lba_shift;
  // size_sectors counts units of 512 bytes here, whatever lba_shift says.
  m.data_bytes = info.size_sectors * 512;
  m.image = controller.namespaces.at(0).image;
  return m;
}

// Writes fresh descriptors for queues 1 to m.queues and queues their indices for the next launch.
// It starts no launch, so the caller has to call relaunch or create_group afterwards.
void DataPathRig::describe_queues(int inst) {
  const MemberQueues& m = member_queues_.at(inst);
  std::set<int> changed;
  for (int q = 1; q <= m.queues; ++q) {
    const int index = pd_qp_index(inst, q);
    init_nvme_qp(nvme_qps()[index], static_cast<std::uint16_t>(q), m.stride, m.doorbells,
                 engine_.dma->get_pd_sq_page(inst, q, false), engine_.dma->get_pd_cq_page(inst, q, false), kQpKindPd);
    changed.insert(index);
  }
  thread_->add_changed_qps(changed);
}

void DataPathRig::set_up_again(const RigMember& member) {
  require(kernel_.kernel_pci_nvme_reset(0, static_cast<std::uint32_t>(member.instance)) == 0, "reset");
  describe_queues(member.instance);
  ipc::write_pd_slot(page(), member.instance, 1, ~std::uint64_t{0});
}

void DataPathRig::create_group(int dg, std::uint16_t mode, std::uint64_t blocks, const std::vector<RigMember>& members) {
  require(kernel_.kernel_dg_create(DgCreatePayload{blocks, static_cast<std::uint32_t>(dg), 0}) == 0, "DG create");
  std::vector<DGMember> records;
  // The fourth field packs two shifts into one byte, 9 in the low half and the member's LBA shift
  // in the high half: a shift of 12 gives 9 | 192 = 201. `dg` must stay below kIpcDgCount, the
  // size of groups_.
  for (const RigMember& m : members)
    records.push_back(DGMember{static_cast<std::uint8_t>(m.instance), 1, m.pd_type,
                               static_cast<std::uint8_t>(9 | m.lba_shift << 4), static_cast<std::int32_t>(m.nsid)});
  ipc::StagedDG s;
  s.mode = mode;
  s.state = kOptimal;
  s.size = blocks;
  s.progress = ~std::uint64_t{0};
  s.rebuild_speed = 4;
  s.members = records;
  require(ipc::stage_active_dg(page(), dg, s), "stage");
  groups_[dg] = Group{mode, blocks, records};
  require(kernel_.kernel_dg_reset(static_cast<std::uint32_t>(dg)) == 0, "DG reset");
  const PageDesc doorbells = engine_.dma->get_dg_dbl_page(dg);
  // Clears doorbell values left by an earlier use of this group number, so that its queues start
  // with head and tail at zero.
  std::memset(reinterpret_cast<void*>(doorbells.host_addr), 0, 4096);
  std::set<int> changed;
  for (int q = 1; q <= kDgQueuePairs; ++q) {
    const int index = dg_qp_index(dg, q);
    init_nvme_qp(nvme_qps()[index], static_cast<std::uint16_t>(q), 4, doorbells, engine_.dma->get_dg_sq_page(dg, q),
                 engine_.dma->get_dg_cq_page(dg, q), 0);
    changed.insert(index);
  }
  thread_->add_changed_qps(changed);
  // Comes last, since the launch takes up both the staged group and the changed descriptors.
  relaunch();
}

int DataPathRig::create_virtual_drive(int dg, int vd, std::uint64_t offset, std::uint64_t count, std::uint16_t mode,
                                      int members) {
  VDDescriptor d{};
  d.block_offset = offset;
  d.block_count = count;
  d.dg_id = static_cast<std::uint32_t>(dg);
  d.vd_id = static_cast<std::uint32_t>(vd);
  d.ready = 1;
  transfer_geometry(mode, members, &d.max_transfer, &d.shift);
  // One less than the d of transfer_geometry: four members in mode 4 give 2 here, while d is 3.
  d.parity_data_disks = mode == 4 || mode == 5 ? static_cast<std::uint32_t>(members - (mode == 5 ? 3 : 2)) : 0;
  const std::string nqn = fmt::format("nqn.2024-01.com.morvane:kalvo:dg{}vd{}", dg, vd);
  // The descriptor was zeroed at its definition, so the bytes after the name are already zero.
  std::memcpy(d.nqn, nqn.data(), nqn.size());
  put_text(d.model, sizeof d.model, "KALVO VD", ' ');
  // Group 1 with drive 2 gives 0000000001234012. The drive number has four bits to itself, so
  // numbers from 16 on can repeat another group's serial.
  put_text(d.serial, sizeof d.serial, fmt::format("{:016X}", 0x1234000u + (dg << 4) + vd), ' ');
  put_text(d.fw_rev, sizeof d.fw_rev, "0.01", ' ');
  d.redundant = mode != 1;
  d.host_queues = 1;
  require(kernel_.kernel_vd_create(d) == 0, "VD create");
  // Group in the upper 16 bits, drive in the lower: group 1, drive 2 gives 65538. The machine
  // state is read once, without waiting, so the disk must be listed when kernel_vd_create returns.
  const std::uint32_t key = static_cast<std::uint32_t>(dg) << 16 | static_cast<std::uint32_t>(vd);
  for (const machine::VirtualDisk& disk : machine::list_virtual_disks(machine::read_state()))
    if (disk.key == key) return disk.disk_number;
  throw std::runtime_error("no disk for the virtual drive");
}

// Works only on a group that create_group has remembered; mode, size and members come from there.
// Member states are read from the IPCPage again, so a member that failed meanwhile is not staged
// with its old state.
void DataPathRig::restage(int dg, const Staging& staging) {
  Group& group = groups_[dg];
  for (DGMember& m : group.members) m.pd_state = static_cast<std::uint8_t>(ipc::pd_state(page(), m.pd_inst));
  ipc::StagedDG s;
  s.mode = group.mode;
  s.state = staging.state;
  s.size = group.blocks;
  s.progress = staging.progress;
  s.cc_policy = staging.cc_policy;
  s.zero_init = staging.zero_init;
  s.rebuild_speed = staging.rebuild_speed;
  s.members = group.members;
  require(ipc::stage_active_dg(page(), dg, s), "stage");
  relaunch();
}

// Returns once the gpu thread has applied the new version; throws when the GPU has asserted or the
// kick's time limit passes.
void DataPathRig::relaunch() { require(thread_->kick(), "kick"); }
void DataPathRig::hold_lost_record(bool held) { thread_->hold_lost_record(held); }

DiskHandle::DiskHandle(int disk_number) {
  const std::string path = fmt::format("\\\\.\\PhysicalDrive{}", disk_number);
  handle_ = win::create_file_w(win::to_utf16(path), win::GENERIC_READ | win::GENERIC_WRITE,
                               win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, win::OPEN_EXISTING, 0);
  require(handle_ != win::INVALID_HANDLE_VALUE, "open " + path);
}

DiskHandle::~DiskHandle() { win::close_handle(handle_); }

// Moves the handle's single file pointer and then writes, so two threads must not share one
// DiskHandle. `moved` is set only on success, and it is the only sign of a transfer shorter than
// `length`.
std::uint32_t DiskHandle::write(std::uint64_t offset, const void* data, std::uint32_t length, std::uint32_t* moved) {
  win::DWORD n = 0;
  if (!win::set_file_pointer_ex(handle_, static_cast<std::int64_t>(offset), nullptr, win::FILE_BEGIN) ||
      !win::write_file(handle_, data, length, &n))
    return win::get_last_error();
  if (moved) *moved = n;
  return 0;
}

std::uint32_t DiskHandle::read(std::uint64_t offset, void* data, std::uint32_t length, std::uint32_t* moved) {
  win::DWORD n = 0;
  if (!win::set_file_pointer_ex(handle_, static_cast<std::int64_t>(offset), nullptr, win::FILE_BEGIN) ||
      !win::read_file(handle_, data, length, &n))
    return win::get_last_error();
  if (moved) *moved = n;
  return 0;
}

// An image that cannot be opened also yields zeroes, with no error.
std::vector<std::uint8_t> read_image(const std::string& image, std::uint64_t offset, std::uint64_t length) {
  std::vector<std::uint8_t> out(length, 0);
  std::ifstream f(machine::image_path(image), std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
  return out;  // a short image reads as zeroes
}

void write_image(const std::string& image, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  // Opening for both input and output keeps the rest of the image and does not create a missing
  // file, which ends in the exception below.
  std::fstream f(machine::image_path(image), std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  require(f.good(), "write image " + image);
}

}  // namespace kalvo::testing
