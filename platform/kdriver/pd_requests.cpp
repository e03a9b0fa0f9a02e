// The driver's physical-drive requests: NVMe controllers bound to the driver,
// block devices over SCSI disks and simulated drives share one pool of PD
// instances 0-31.
#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "kdriver/bytes.h"
#include "kdriver/dma_arena.h"
#include "kdriver/driver_state.h"
#include "kdriver/handlers.h"
#include "kdriver/nvme_controller.h"
#include "kdriver/opal_drive.h"
#include "kdriver/requests.h"
#include "machine/change_word.h"
#include "machine/faults.h"
#include "machine/state.h"
#include "machine/version_memo.h"
#include "win/handles.h"
#include "win/text.h"

namespace kalvo::kdriver {

using machine::Machine;
using win::DWORD;

namespace {

using Work = std::function<DWORD(DriverState&, nlohmann::json& state, const Machine&)>;
using ReadWork = std::function<DWORD(const DriverState&, const nlohmann::json& state, const Machine&)>;

// Runs `work` on the driver's state, changed and stored under the machine
// lock.
DWORD with_driver(const Work& work) {
  const std::shared_ptr<const Machine> m = machine::machine_now();
  DWORD error = win::ERROR_SUCCESS;
  machine::update_state([&](nlohmann::json& state) {
    DriverState d(state);
    d.reconcile(*m);
    error = work(d, state, *m);
  });
  return error;
}

// Whether the state as last stored is reconciled with the machine. Every
// internal I/O asks, and the check weighs each instance against every
// controller: the answer is kept for the versions of the two.
bool reconciled_now(const DriverState& view, const std::shared_ptr<const nlohmann::json>& state,
                    const std::shared_ptr<const Machine>& m) {
  static auto* memo = new machine::VersionMemo<bool, nlohmann::json, Machine>;  // any thread may ask at exit
  return memo->get(state, m, [&](const nlohmann::json&, const Machine& machine) { return view.reconciled(machine); });
}

// Runs `work` on the driver's state as last stored, reconciled with the
// machine. A request that only looks, as every internal I/O does, costs no
// parse and no copy of the state while it is unchanged and reconciled.
DWORD reading_driver(const ReadWork& work) {
  const std::shared_ptr<const Machine> m = machine::machine_now();
  const std::shared_ptr<const nlohmann::json> state = machine::state_now();
  const DriverState view = DriverState::view(*state);
  if (reconciled_now(view, state, m)) return work(view, *state, *m);
  nlohmann::json copy = *state;
  DriverState d(copy);
  d.reconcile(*m);
  return work(d, copy, *m);
}

const machine::NvmeController* controller(const Machine& m, const std::string& bdf) {
  for (const auto& c : m.nvme)
    if (c.bdf == bdf) return &c;
  return nullptr;
}

const machine::ScsiDisk* scsi_disk(const Machine& m, const std::string& id) {
  for (const auto& d : m.scsi)
    if (d.id == id) return &d;
  return nullptr;
}

bool scsi_present(const nlohmann::json& state, const std::string& id) {
  return !state.contains("scsi") || !state["scsi"].contains(id) || state["scsi"][id].value("present", true);
}

// A block device over an NVMe namespace disk is owned by "nvme:<bdf>/<nsid>".
constexpr std::string_view kNamespaceOwnerPrefix = "nvme:";
std::string namespace_owner(const machine::NvmeController& c, const machine::Namespace& ns) {
  return fmt::format("{}{}/{}", kNamespaceOwnerPrefix, c.bdf, ns.nsid);
}

// Checks that instance `n` exists and is of `kind`.
DWORD expect(const DriverState& d, std::uint32_t n, const char* kind) {
  auto inst = d.instance(n);
  if (!inst) return win::ERROR_DEVICE_NOT_CONNECTED;
  return inst->kind == kind ? win::ERROR_SUCCESS : win::ERROR_INVALID_PARAMETER;
}

// The data behind an instance: the first namespace of an NVMe controller or
// the image of a SCSI disk.
struct Medium {
  std::filesystem::path image;
  std::uint64_t size = 0;
};

bool namespace_disk_shown(const nlohmann::json& state, const machine::NvmeController& c) {
  const nlohmann::json* entry = nullptr;
  if (state.contains("controllers") && state["controllers"].contains(c.bdf)) entry = &state["controllers"][c.bdf];
  const bool present = entry ? entry->value("present", true) : true;
  return present && !on_product_driver(state, c);
}

// The namespace a block device owner names, while its disk is shown.
std::optional<Medium> namespace_medium(const nlohmann::json& state, const Machine& m, const std::string& owner) {
  for (const auto& c : m.nvme) {
    if (!namespace_disk_shown(state, c)) continue;
    for (const auto& ns : c.namespaces)
      if (namespace_owner(c, ns) == owner) return Medium{machine::image_path(ns.image), ns.size};
  }
  return std::nullopt;
}

// Whether the disk a block device wraps is still shown in a state of the
// machine `m`: a SCSI disk while it is present, a namespace while its disk is.
std::function<bool(const nlohmann::json&)> block_disk_presence(const Machine& m, const std::string& owner) {
  if (!owner.starts_with(kNamespaceOwnerPrefix))
    return [owner](const nlohmann::json& state) { return scsi_present(state, owner); };
  for (const auto& c : m.nvme)
    for (const auto& ns : c.namespaces)
      if (namespace_owner(c, ns) == owner)
        return [c](const nlohmann::json& state) { return namespace_disk_shown(state, c); };
  return [](const nlohmann::json&) { return false; };
}

DWORD medium_of(const DriverState& d, const nlohmann::json& state, const Machine& m, std::uint32_t n,
                Medium* out) {
  auto inst = d.instance(n);
  if (!inst) return win::ERROR_DEVICE_NOT_CONNECTED;
  if (inst->kind == "nvme") {
    const auto* c = controller(m, inst->bdf);
    if (!c || c->namespaces.empty()) return win::ERROR_DEVICE_NOT_CONNECTED;
    *out = {machine::image_path(c->namespaces[0].image), c->namespaces[0].size};
    return win::ERROR_SUCCESS;
  }
  if (inst->kind == "block") {
    if (auto ns = namespace_medium(state, m, inst->disk)) {
      *out = *ns;
      return win::ERROR_SUCCESS;
    }
    const auto* disk = scsi_disk(m, inst->disk);
    if (!disk || !scsi_present(state, disk->id)) return win::ERROR_DEVICE_NOT_CONNECTED;
    *out = {machine::image_path(disk->image), disk->size};
    return win::ERROR_SUCCESS;
  }
  return win::ERROR_NOT_SUPPORTED;  // a simulated drive has no medium
}

void fill_drive_info(std::uint8_t* r, const machine::NvmeController& c, std::uint32_t instance) {
  const machine::Namespace& ns = c.namespaces[0];
  const std::uint64_t usable = ns.size / 4096 * 4096;
  const std::uint64_t reserved = 64ull << 20;
  const std::uint32_t mdts_pages = c.mdts == 0 || c.mdts >= 16 ? 0xFFFF : 1u << c.mdts;
  put_u64(r, 0, register_space_address(instance));
  put_u64(r, 16, usable > reserved ? (usable - reserved) / 512 : 0);
  put_u32(r, 24, instance);
  put_u32(r, 28, static_cast<std::uint32_t>(std::min<int>(c.queue_pairs, kMaxQueuesPerPd)));
  put_u16(r, 32, static_cast<std::uint16_t>(4u << c.doorbell_stride));
  put_u16(r, 34, c.force_dblfwd ? 1 : 0);
  put_u16(r, 36, static_cast<std::uint16_t>(c.queue_len_exp));
  put_u16(r, 38, static_cast<std::uint16_t>(mdts_pages));
  put_u16(r, 40, ns.lba_size == 4096 ? 12 : 9);
  put_u16(r, 42, static_cast<std::uint16_t>(c.mpsmin));
  put_text(r, 299, 40, c.model, ' ');
  put_u32(r, 368, static_cast<std::uint32_t>(c.timeout_ms));
  put_u32(r, 372, ns.nsid);
}

DWORD full_transfer(int fd, std::uint8_t* data, std::uint64_t length, std::uint64_t offset, bool read) {
  std::uint64_t done = 0;
  while (done < length) {
    ssize_t n = read ? ::pread(fd, data + done, length - done, static_cast<off_t>(offset + done))
                     : ::pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return win::error_from_errno(errno);
    if (n == 0) return win::ERROR_HANDLE_EOF;
    done += static_cast<std::uint64_t>(n);
  }
  return win::ERROR_SUCCESS;
}

// Every block of the medium reads back as zero afterwards, and none is
// marked unreadable any more (as a drive's deallocation of all its blocks
// clears the marks Write Uncorrectable left). The controller serving it
// reads its marks again at its next look at the machine's changes.
DWORD deallocate(const Medium& medium) {
  std::error_code ignored;
  std::filesystem::remove(medium.image.string() + ".uncorrectable", ignored);
  machine::note_machine_change();
  int fd = ::open(medium.image.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return win::error_from_errno(errno);
  int rc = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(medium.size));
  if (rc != 0 && (errno == EOPNOTSUPP || errno == ENOSYS))
    rc = ::ftruncate(fd, 0) == 0 ? ::ftruncate(fd, static_cast<off_t>(medium.size)) : -1;
  DWORD error = rc == 0 ? win::ERROR_SUCCESS : win::error_from_errno(errno);
  ::close(fd);
  return error;
}

}  // namespace

namespace {

// The controller on the product driver that a query names by `nqn`; null,
// with the query's answer in *error, when none can answer it.
const machine::NvmeController* queried_controller(const nlohmann::json& state, const Machine& m,
                                                  const std::string& nqn, DWORD* error) {
  for (const auto& ctl : m.nvme) {
    if (!on_product_driver(state, ctl) || machine::controller_nqn(ctl) != nqn) continue;
    if (ctl.namespaces.empty()) {
      *error = win::ERROR_DEVICE_NOT_CONNECTED;
      return nullptr;
    }
    return &ctl;
  }
  *error = win::ERROR_FILE_NOT_FOUND;
  return nullptr;
}

// The query record of a controller the driver has given an instance already,
// from the state as last stored; nullopt when the query has to change the
// state (a new instance, or a state not reconciled with the machine).
std::optional<DWORD> query_known_instance(Call& c, const std::string& nqn) {
  const std::shared_ptr<const Machine> m = machine::machine_now();
  const std::shared_ptr<const nlohmann::json> state = machine::state_now();
  const DriverState view = DriverState::view(*state);
  if (!reconciled_now(view, state, m)) return std::nullopt;
  DWORD error = win::ERROR_SUCCESS;
  const machine::NvmeController* ctl = queried_controller(*state, *m, nqn, &error);
  if (!ctl) return error;
  const auto n = view.find_instance("nvme", ctl->bdf);
  if (!n) return std::nullopt;
  fill_drive_info(c.buffer, *ctl, *n);
  return win::ERROR_SUCCESS;
}

}  // namespace

DWORD nvme_query_info(Call& c) {
  const std::string nqn = get_text(c.buffer, 76, 223);
  if (nqn.empty() || nqn.size() == 223) return win::ERROR_INVALID_PARAMETER;
  // A query only reads what the driver knows of a controller it set up
  // before: no rewrite of the machine's state for it, so the queries of many
  // drives starting at once do not queue on the machine lock.
  if (const std::optional<DWORD> known = query_known_instance(c, nqn)) {
    c.returned = c.out;
    return *known;
  }
  DWORD error = with_driver([&](DriverState& d, nlohmann::json& state, const Machine& m) -> DWORD {
    DWORD e = win::ERROR_SUCCESS;
    const machine::NvmeController* ctl = queried_controller(state, m, nqn, &e);
    if (!ctl) return e;
    auto n = d.find_instance("nvme", ctl->bdf);
    if (!n) n = d.take_instance({"nvme", ctl->bdf, ""});
    if (!n) return win::ERROR_NO_SYSTEM_RESOURCES;
    fill_drive_info(c.buffer, *ctl, *n);
    return win::ERROR_SUCCESS;
  });
  c.returned = c.out;
  return error;
}

DWORD nvme_query_not_ready(Call& c) {
  c.returned = c.out;  // the record goes back as it came: size 0
  return win::ERROR_SUCCESS;
}

DWORD pci_nvme_dealloc(Call& c) {
  Medium medium;
  DWORD error = reading_driver([&](const DriverState& d, const nlohmann::json& state, const Machine& m) {
    const std::uint32_t n = get_u32(c.buffer, 0);
    DWORD e = expect(d, n, "nvme");
    return e ? e : medium_of(d, state, m, n, &medium);
  });
  return error ? error : deallocate(medium);
}

DWORD pci_nvme_reset(Call& c) {
  const std::uint32_t n = get_u32(c.buffer, 4);
  std::optional<machine::NvmeController> reset;
  DWORD error = with_driver([&](DriverState& d, nlohmann::json&, const Machine& m) {
    DWORD e = expect(d, n, "nvme");
    if (e) return e;
    d.section("disabled").erase(std::to_string(n));
    if (const auto* ctl = controller(m, d.instance(n)->bdf)) reset = *ctl;
    return e;
  });
  if (reset) reset_controller(n, *reset);  // its I/O queues start empty
  return error;
}

DWORD pci_nvme_ctrler_disable(Call& c) {
  const std::uint32_t n = get_u32(c.buffer, 0);
  DWORD error = with_driver([&](DriverState& d, nlohmann::json&, const Machine&) {
    DWORD e = expect(d, n, "nvme");
    if (!e) d.section("disabled")[std::to_string(n)] = true;
    return e;
  });
  // After the machine lock is given up: the controller's thread takes it to
  // see whether its drive is still present, and the stop joins that thread.
  if (!error) disable_controller(n);
  return error;
}

DWORD alloc_id(Call& c) {
  return with_driver([&](DriverState& d, nlohmann::json&, const Machine&) {
    auto n = d.take_instance({"id", "", ""});
    if (!n) return win::ERROR_NO_SYSTEM_RESOURCES;
    put_u32(c.buffer, 0, *n);
    c.returned = 4;
    return win::ERROR_SUCCESS;
  });
}

DWORD free_id(Call& c) {
  return with_driver([&](DriverState& d, nlohmann::json&, const Machine&) {
    const std::uint32_t n = get_u32(c.buffer, 0);
    DWORD e = expect(d, n, "id");
    if (!e) d.release_instance(n);
    return e;
  });
}

// Whether the process that created block device `n` has ended. Nothing
// serves the queues of such a device any more (they were served in that
// process), so the disk may be taken again: by the service that starts after
// one that was killed.
bool creator_gone(const nlohmann::json& state, std::uint32_t n) {
  const nlohmann::json& instance = state["kdriver"]["instances"][std::to_string(n)];
  const std::int64_t pid = instance.value("creator", std::int64_t{0});
  if (pid <= 0) return false;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');  // the state follows the command name
  return close == std::string::npos || line.compare(close + 1, 3, " Z ") == 0 || line.compare(close + 1, 3, " X ") == 0;
}

DWORD blk_create(Call& c) {
  std::u16string pdo(256, u'\0');
  std::memcpy(pdo.data(), c.buffer + 264, 512);
  const std::size_t end = pdo.find(u'\0');
  const std::uint32_t queues = get_u32(c.buffer, 4);
  if (end == std::u16string::npos || end == 0 || queues == 0 || queues > kMaxQueuesPerPd)
    return win::ERROR_INVALID_PARAMETER;
  pdo.resize(end);
  return with_driver([&](DriverState& d, nlohmann::json& state, const Machine& m) {
    auto take = [&](const std::string& owner) -> DWORD {
      if (const auto held = d.find_instance("block", owner)) {
        if (!creator_gone(state, *held)) return win::ERROR_BUSY;
        d.release_instance(*held);
      }
      auto n = d.take_instance({"block", "", owner, queues});
      if (!n) return win::ERROR_NO_SYSTEM_RESOURCES;
      d.section("instances")[std::to_string(*n)]["creator"] = static_cast<std::int64_t>(::getpid());
      put_u32(c.buffer, 0, *n);
      c.returned = c.out;
      return win::ERROR_SUCCESS;
    };
    for (const auto& ctl : m.nvme) {
      if (!namespace_disk_shown(state, ctl)) continue;
      for (const auto& ns : ctl.namespaces)
        if (win::equal_ignoring_ascii_case(win::to_utf16(machine::nvme_namespace_pdo_name(ctl, ns)), pdo))
          return take(namespace_owner(ctl, ns));
    }
    for (const auto& disk : m.scsi) {
      if (!win::equal_ignoring_ascii_case(win::to_utf16(machine::scsi_disk_pdo_name(disk)), pdo)) continue;
      if (!scsi_present(state, disk.id)) return win::ERROR_DEVICE_NOT_CONNECTED;
      return take(disk.id);
    }
    return win::ERROR_FILE_NOT_FOUND;
  });
}

DWORD blk_destroy(Call& c) {
  const std::uint32_t n = get_u32(c.buffer, 0);
  DWORD error = with_driver([&](DriverState& d, nlohmann::json&, const Machine&) {
    DWORD e = expect(d, n, "block");
    if (!e) d.release_instance(n);
    return e;
  });
  // After the machine lock is given up, as a controller's disable.
  if (!error) stop_block_device(n);
  return error;
}

DWORD blk_reset(Call& c) {
  const std::uint32_t n = get_u32(c.buffer, 4);
  BlockMedium served;
  bool block = false;
  DWORD error = reading_driver([&](const DriverState& d, const nlohmann::json& state, const Machine& m) {
    DWORD e = expect(d, n, "block");
    if (e) return e;
    block = true;
    Medium medium;
    e = medium_of(d, state, m, n, &medium);
    if (e) return e;
    const Instance inst = *d.instance(n);
    served = {inst.disk, medium.image, medium.size, inst.queues ? inst.queues : kMaxQueuesPerPd,
              inst.disk.starts_with(kNamespaceOwnerPrefix), block_disk_presence(m, inst.disk)};
    return e;
  });
  if (error) {
    if (block) stop_block_device(n);  // a device whose disk is gone serves nothing
    return error;
  }
  reset_block_device(n, served);  // its queues start empty
  return error;
}

DWORD dblfw_setup(Call& c) {
  const std::uint32_t n = get_u32(c.buffer, 0), queues = get_u32(c.buffer, 4), dg = get_u32(c.buffer, 8);
  if (queues == 0 || queues > kMaxQueuesPerPd || dg >= kDriveGroups) return win::ERROR_INVALID_PARAMETER;
  return with_driver([&](DriverState& d, nlohmann::json&, const Machine&) {
    DWORD e = expect(d, n, "nvme");
    if (!e) d.section("doorbell_forwarding")[std::to_string(n)] = {{"queues", queues}, {"dg", dg}};
    if (!e) set_doorbell_forwarding(n, true);
    return e;
  });
}

DWORD dblfw_clear(Call& c) {
  return with_driver([&](DriverState& d, nlohmann::json&, const Machine&) {
    const std::uint32_t n = get_u32(c.buffer, 0);
    if (!d.instance(n)) return win::ERROR_DEVICE_NOT_CONNECTED;
    d.section("doorbell_forwarding").erase(std::to_string(n));
    set_doorbell_forwarding(n, false);
    return win::ERROR_SUCCESS;
  });
}

DWORD forcekmem_set(Call& c) {
  const std::string nqn = get_text(c.buffer, 0, 223);
  if (nqn.empty()) return win::ERROR_INVALID_PARAMETER;
  return with_driver([&](DriverState& d, nlohmann::json&, const Machine&) {
    nlohmann::json& marks = d.section("forcekmem");
    marks[nqn] = true;
    return win::ERROR_SUCCESS;
  });
}

DWORD pd_set_dgid(Call& c) {
  const std::string nqn = get_text(c.buffer, 0, 224);
  const std::uint32_t dg = get_u32(c.buffer, 224);
  if (nqn.empty() || dg >= kDriveGroups) return win::ERROR_INVALID_PARAMETER;
  return with_driver([&](DriverState& d, nlohmann::json&, const Machine&) {
    d.section("pd_dgid")[nqn] = dg;
    return win::ERROR_SUCCESS;
  });
}

DWORD pci_internal_io(Call& c) {
  constexpr DWORD kHeader = 40;
  if (c.in < kHeader) return win::ERROR_INVALID_PARAMETER;
  const std::uint32_t pd = get_u32(c.buffer, 0), n = get_u32(c.buffer, 4), type = get_u32(c.buffer, 8);
  const std::uint64_t offset = get_u64(c.buffer, 24), length = get_u64(c.buffer, 32);
  const bool sizes_fit = type == 0   ? c.in == kHeader && c.out == length
                         : type == 1 ? c.out == 0 && length == c.in - kHeader
                         : type == 2 ? c.in == kHeader && c.out == 0
                                     : false;
  if (!sizes_fit || pd >= kPdInstances) return win::ERROR_INVALID_PARAMETER;
  // The detail names the instance and the transfer ("instance 2 write"), so a
  // test can hold one drive's metadata write while the others go through.
  const std::string detail = fmt::format("instance {} {}", n, type == 0 ? "read" : type == 1 ? "write" : "flush");
  if (auto fault = machine::take_fault_entry("internal_io", detail)) {
    if (fault->mode == "hang") machine::hang_while_fault("internal_io", detail);
    if (fault->mode == "fail" && fault->error != 0) return fault->error;
  }

  Medium medium;
  DWORD error = reading_driver([&](const DriverState& d, const nlohmann::json& state, const Machine& m) {
    DWORD e = medium_of(d, state, m, n, &medium);
    if (e || type == 2 || d.instance(n)->kind != "nvme") return e;
    const auto* ctl = controller(m, d.instance(n)->bdf);
    return ctl && opal_media_locked(state, *ctl) ? win::ERROR_IO_DEVICE : win::ERROR_SUCCESS;
  });
  if (error) return error;
  if (type != 2 && (offset > medium.size || length > medium.size - offset)) return win::ERROR_INVALID_PARAMETER;

  int fd = ::open(medium.image.c_str(), (type == 0 ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) return win::error_from_errno(errno);
  if (type == 2) {
    error = ::fdatasync(fd) == 0 ? win::ERROR_SUCCESS : win::error_from_errno(errno);
  } else {
    std::uint8_t* data = type == 0 ? c.buffer : c.buffer + kHeader;
    error = full_transfer(fd, data, length, offset, type == 0);
  }
  ::close(fd);
  if (!error && type == 0) c.returned = c.out;
  return error;
}

}  // namespace kalvo::kdriver
