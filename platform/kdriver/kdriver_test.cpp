// The driver stand-in seen through DeviceIoControl, as the service's kernel
// interface sees it; the request wrappers themselves are tested with the
// device layer.
#include "kdriver/kdriver.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus/bus.h"
#include "clock/clock.h"
#include "cpu_affinity.h"
#include "devices/hotplug.h"
#include "eventually.h"
#include "kdriver/bytes.h"
#include "kdriver/control_device.h"
#include "kdriver/dma_arena.h"
#include "kdriver/nvme_io.h"
#include "kdriver/opal_drive.h"
#include "kdriver/requests.h"
#include "kdriver/vd_io.h"
#include "machine/disks.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "machine/notifications.h"
#include "machine/state.h"
#include "sysroot.h"
#include "win/device_io.h"
#include "win/file.h"
#include "win/handles.h"
#include "win/storage.h"
#include "win/text.h"

namespace kalvo::kdriver {
namespace {

using namespace win;
using Bytes = std::vector<std::uint8_t>;

class KdriverTest : public kalvo::testing::SysrootTest {
 protected:
  void SetUp() override {
    machine_ = machine::default_machine(2, 128ull << 20);
    machine::init_machine(machine_, false);
    bind(machine_.nvme[0].bdf, "kalvo");
    handle_ = create_file_w(to_utf16(machine::KernelDriver::kDefaultPath), GENERIC_READ | GENERIC_WRITE, 0,
                            OPEN_EXISTING, 0);
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    close_handle(handle_);
    platform::set_time_scale(1);
  }

  static void bind(const std::string& bdf, const char* driver) {
    machine::update_state([&](nlohmann::json& s) { s["controllers"][bdf]["driver"] = driver; });
  }

  // Issues a request; returns the Windows error (0 on success).
  DWORD call(DWORD code, const Bytes& in, Bytes* out = nullptr, DWORD out_length = 0) {
    if (out) out->assign(out_length, 0);
    DWORD returned = 0;
    BOOL ok = device_io_control(handle_, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                                out ? out->data() : nullptr, out ? out_length : 0, &returned, nullptr);
    return ok ? ERROR_SUCCESS : get_last_error();
  }

  static Bytes u32(std::uint32_t v) {
    Bytes b(4);
    put_u32(b.data(), 0, v);
    return b;
  }

  Bytes query(const std::string& nqn, DWORD* error) {
    Bytes record(384, 0);
    std::memcpy(record.data() + 76, nqn.data(), nqn.size());
    Bytes out;
    *error = call(kNvmeQueryInfo, record, &out, 384);
    return out;
  }

  static Bytes envelope(DWORD sub_code, const Bytes& payload) {
    Bytes b(16 + payload.size(), 0);
    put_u32(b.data(), 0, sub_code);
    put_u32(b.data(), 4, static_cast<std::uint32_t>(payload.size()));
    std::memcpy(b.data() + 8, payload.data(), payload.size());
    return b;
  }
  DWORD send(DWORD sub_code, const Bytes& payload) {
    Bytes b = envelope(sub_code, payload), out;
    return call(kMiniportProcessServiceIrp, b, &out, static_cast<DWORD>(b.size()));
  }

  // I/O queue 1 of the first controller where the driver maps it, used one
  // command at a time: submit, wait for the completion's phase, free its slot.
  struct IoQueue {
    static constexpr std::uint32_t kQueue = 1, kEntries = 512;
    nvme::SubmissionEntry* sq;
    nvme::CompletionEntry* cq;
    std::uint32_t* doorbells;
    std::uint32_t stride;
    std::uint32_t tail = 0, head = 0;
    std::uint16_t phase = 1;

    // After a controller reset: the queues start over, empty.
    void restart() {
      std::memset(cq, 0, 16384);
      tail = head = 0;
      phase = 1;
    }
    std::uint16_t run(nvme::SubmissionEntry c) {
      c.cid = static_cast<std::uint16_t>(tail);
      sq[tail] = c;
      tail = (tail + 1) % kEntries;
      platform::bus::write_doorbell(&doorbells[2 * kQueue * stride], tail);
      nvme::CompletionEntry* e = &cq[head];
      EXPECT_TRUE(kalvo::testing::eventually(
          [&] { return (std::atomic_ref<std::uint16_t>(e->status).load() & 1) == phase; }));
      const std::uint16_t status = nvme::status_of(e->status);
      if (++head == kEntries) head = 0, phase ^= 1;
      platform::bus::write_doorbell(&doorbells[(2 * kQueue + 1) * stride], head);
      return status;
    }
  };
  IoQueue io_queue() const {
    return {reinterpret_cast<nvme::SubmissionEntry*>(host_address(prealloc_address(1025 + IoQueue::kQueue - 1), 65536)),
            reinterpret_cast<nvme::CompletionEntry*>(host_address(prealloc_address(3105 + IoQueue::kQueue - 1), 16384)),
            reinterpret_cast<std::uint32_t*>(host_address(register_space_address(0) + 4096, 4096)),
            (4u << machine_.nvme[0].doorbell_stride) / 4};
  }

  // Controller 0 taken and reset, and its I/O queue, empty.
  void start_io_queue(IoQueue* queue) {
    DWORD error = 0;
    query(machine::controller_nqn(machine_.nvme[0]), &error);
    ASSERT_EQ(error, ERROR_SUCCESS);
    ASSERT_EQ(call(kPciNvmeReset, Bytes(8, 0)), ERROR_SUCCESS);
    *queue = io_queue();
    ASSERT_TRUE(queue->sq && queue->cq && queue->doorbells);
    queue->restart();
  }

  machine::Machine machine_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST_F(KdriverTest, UnknownAndWronglySizedRequestsFailAtOnce) {
  struct Case {
    DWORD code;
    DWORD in, out;
    DWORD error;
  };
  const Case cases[] = {
      {request_code(0x04) + 0x100, 0, 0, ERROR_INVALID_FUNCTION},  // an unused function number
      {request_code(0x10), 0, 0, ERROR_INVALID_FUNCTION},
      {kGetDmaPool, 0, 4263, ERROR_INVALID_PARAMETER},
      {kGetPreallocMem, 0, 43841, ERROR_INVALID_PARAMETER},
      {kMapPhys, 24, 16, ERROR_INVALID_PARAMETER},
      {kNvmeQueryInfo, 383, 384, ERROR_INVALID_PARAMETER},
      {kBlkCreate, 776, 0, ERROR_INVALID_PARAMETER},
      {kPciNvmeReset, 4, 0, ERROR_INVALID_PARAMETER},
      {kAllocId, 4, 4, ERROR_INVALID_PARAMETER},
      {kDblfwSetup, 8, 0, ERROR_INVALID_PARAMETER},
      {kGetVersion, 0, 63, ERROR_INVALID_PARAMETER},
      {kForcekmemSet, 224, 0, ERROR_INVALID_PARAMETER},
      {kPdSetDgid, 223, 0, ERROR_INVALID_PARAMETER},
      {kPciInternalIo, 39, 0, ERROR_INVALID_PARAMETER},
      {kMiniportProcessServiceIrp, 20, 24, ERROR_INVALID_PARAMETER},
      {kSecRecv, 16, 512, ERROR_DEVICE_NOT_CONNECTED},  // no drive at instance 0
      {kSecSend, 528, 0, ERROR_INVALID_PARAMETER},      // its length field says 0 bytes follow
      {kSecSend, 15, 0, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    Bytes in(c.in, 0), out;
    EXPECT_EQ(call(c.code, in, &out, c.out), c.error) << std::hex << c.code;
  }
  // Envelopes: a payload length that does not match the request, or an unknown sub-code.
  Bytes short_create = envelope(kDgCreate, Bytes(8, 0)), out;
  EXPECT_EQ(call(kMiniportProcessServiceIrp, short_create, &out, 24), ERROR_INVALID_PARAMETER);
  Bytes unknown = envelope(kGetVersion, Bytes(4, 0));
  EXPECT_EQ(call(kMiniportProcessServiceIrp, unknown, &out, 20), ERROR_INVALID_FUNCTION);
}

TEST_F(KdriverTest, QueryRecordDescribesOnlyControllersOnTheProductDriver) {
  DWORD error = 0;
  Bytes r = query(machine::controller_nqn(machine_.nvme[0]), &error);
  ASSERT_EQ(error, ERROR_SUCCESS);
  EXPECT_EQ(get_u64(r.data(), 16), ((128ull << 20) - (64ull << 20)) / 512) << "64 MiB held back";
  EXPECT_EQ(get_u32(r.data(), 24), 0u);
  EXPECT_EQ(get_u64(r.data(), 0), register_space_address(0));
  EXPECT_EQ(get_u32(r.data(), 28), 65u);
  EXPECT_EQ(r[40], 9) << "512-byte blocks";
  EXPECT_EQ(get_u32(r.data(), 368), 30000u);
  EXPECT_EQ(get_u32(r.data(), 372), 1u);
  EXPECT_EQ(get_text(r.data(), 299, 40), machine_.nvme[0].model + std::string(40 - machine_.nvme[0].model.size(), ' '));
  EXPECT_EQ(get_text(r.data(), 76, 223), machine::controller_nqn(machine_.nvme[0])) << "the NQN stays";

  query(machine::controller_nqn(machine_.nvme[1]), &error);
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND) << "still on the inbox driver";

  machine::add_fault({"DeviceIoControl:0x42410", "", "not_ready", 0, 2, 0});
  for (int i = 0; i < 2; ++i) {
    r = query(machine::controller_nqn(machine_.nvme[0]), &error);
    EXPECT_EQ(error, ERROR_SUCCESS);
    EXPECT_EQ(get_u64(r.data(), 16), 0u) << "not ready";
  }
  r = query(machine::controller_nqn(machine_.nvme[0]), &error);
  EXPECT_NE(get_u64(r.data(), 16), 0u);
  EXPECT_EQ(get_u32(r.data(), 24), 0u) << "the controller keeps its instance";
}

TEST_F(KdriverTest, OnePoolOfThirtyTwoInstancesServesEveryKindAndUnbindingFreesOne) {
  DWORD error = 0;
  query(machine::controller_nqn(machine_.nvme[0]), &error);  // takes instance 0
  ASSERT_EQ(error, ERROR_SUCCESS);
  Bytes out;
  for (std::uint32_t expected = 1; expected < 32; ++expected) {
    ASSERT_EQ(call(kAllocId, {}, &out, 4), ERROR_SUCCESS);
    EXPECT_EQ(get_u32(out.data(), 0), expected);
  }
  EXPECT_EQ(call(kAllocId, {}, &out, 4), ERROR_NO_SYSTEM_RESOURCES);
  EXPECT_EQ(call(kFreeId, u32(0), nullptr), ERROR_INVALID_PARAMETER) << "instance 0 is a controller's";
  EXPECT_EQ(call(kFreeId, u32(7)), ERROR_SUCCESS);
  EXPECT_EQ(call(kFreeId, u32(7)), ERROR_DEVICE_NOT_CONNECTED);

  bind(machine_.nvme[0].bdf, "inbox");
  ASSERT_EQ(call(kAllocId, {}, &out, 4), ERROR_SUCCESS);
  EXPECT_EQ(get_u32(out.data(), 0), 0u) << "the unbound controller gave its instance back";
  ASSERT_EQ(call(kAllocId, {}, &out, 4), ERROR_SUCCESS);
  EXPECT_EQ(get_u32(out.data(), 0), 7u);
  EXPECT_EQ(call(kPciNvmeReset, [] {
              Bytes b(8, 0);
              put_u32(b.data(), 4, 0);
              return b;
            }()),
            ERROR_INVALID_PARAMETER)
      << "instance 0 is a simulated drive's now";
}

// A disable that meets the controller's thread waiting for the machine lock:
// the request still ends. It used to wait for that thread while holding the
// lock, for ever. A second thread keeps changing the fault table, so the
// controller's thread re-reads it (under the lock) on every turn of its loop;
// twenty rounds make the meeting sure.
TEST_F(KdriverTest, ADisableEndsWhileTheControllersThreadWaitsForTheMachineLock) {
  DWORD error = 0;
  query(machine::controller_nqn(machine_.nvme[0]), &error);
  ASSERT_EQ(error, ERROR_SUCCESS);
  std::atomic<bool> stop{false};
  std::thread churn([&stop] {
    while (!stop.load()) {
      machine::add_fault({"unused_call", "", "fail", ERROR_IO_DEVICE, 1, 0});
      machine::clear_faults();
    }
  });
  const Bytes reset(8, 0);
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(call(kPciNvmeReset, reset), ERROR_SUCCESS) << "round " << round;
    auto disabled = std::async(std::launch::async, [this] { return call(kPciNvmeCtrlerDisable, u32(0)); });
    if (disabled.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the disable of round " << round << " never ended";
      std::_Exit(1);  // its thread cannot be joined
    }
    EXPECT_EQ(disabled.get(), ERROR_SUCCESS) << "round " << round;
  }
  stop.store(true);
  churn.join();
}

// Pulling a controller cuts its power: put back, it carries out none of the
// commands left in its queues (the pages they name may be another command's
// by then), and it serves again once the driver has reset it.
TEST_F(KdriverTest, AControllerPulledAndPutBackServesNothingUntilTheDriverResetsIt) {
  IoQueue q;
  ASSERT_NO_FATAL_FAILURE(start_io_queue(&q));
  const machine::NvmeController& ctl = machine_.nvme[0];
  auto block0 = [&](std::uint8_t opcode, std::uint32_t page) {
    nvme::SubmissionEntry c{};
    c.opcode = opcode;
    c.nsid = ctl.namespaces[0].nsid;
    c.prp1 = kern_pool_address(0) + std::uint64_t{page} * 4096;
    c.cdw12 = 4096 / ctl.namespaces[0].lba_size - 1;
    return c;
  };
  auto data = [](std::uint32_t page) { return host_address(kern_pool_address(0) + std::uint64_t{page} * 4096, 4096); };
  std::memset(data(0), 0x5A, 4096);
  ASSERT_EQ(q.run(block0(nvme::kWrite, 0)), nvme::kSuccess);

  platform::remove_nvme_controller(ctl.bdf);
  std::memset(data(1), 0xEE, 4096);
  q.sq[q.tail] = block0(nvme::kRead, 1);
  platform::bus::write_doorbell(&q.doorbells[2 * IoQueue::kQueue * q.stride], ++q.tail);
  const nvme::CompletionEntry* late = &q.cq[q.head];
  auto posted = [&] { return (std::atomic_ref<const std::uint16_t>(late->status).load() & 1) == q.phase; };
  EXPECT_FALSE(posted()) << "a pulled controller completed a command";
  // However soon it is put back: it was pulled.
  platform::insert_nvme_controller(ctl.bdf);
  platform::bus::signal(platform::bus::controller_line(0));
  EXPECT_FALSE(kalvo::testing::eventually(posted, std::chrono::seconds(1)))
      << "put back, the controller carried out a command from before its pull";
  EXPECT_EQ(Bytes(data(1), data(1) + 4096), Bytes(4096, 0xEE));

  // The driver resets it: its queues start empty, and it serves them.
  ASSERT_EQ(call(kPciNvmeReset, Bytes(8, 0)), ERROR_SUCCESS);
  q.restart();
  ASSERT_EQ(q.run(block0(nvme::kRead, 1)), nvme::kSuccess);
  EXPECT_EQ(Bytes(data(1), data(1) + 4096), Bytes(4096, 0x5A));
  q.restart();
}

// A drive reads blocks never written as zeroes from its map, without
// touching its medium: a read of a hole of the image brings none of the
// image's pages into memory, and its buffer comes back zero; written blocks
// read back as written, and a block written later reads as that.
TEST_F(KdriverTest, BlocksNeverWrittenReadAsZeroesWithoutReadingTheImage) {
  IoQueue q;
  ASSERT_NO_FATAL_FAILURE(start_io_queue(&q));
  const machine::NvmeController& ctl = machine_.nvme[0];
  const std::uint32_t lbas = 4096 / ctl.namespaces[0].lba_size;
  auto command = [&](std::uint8_t opcode, std::uint64_t block, std::uint32_t blocks, std::uint32_t page) {
    nvme::SubmissionEntry c{};
    c.opcode = opcode;
    c.nsid = ctl.namespaces[0].nsid;
    c.prp1 = kern_pool_address(0) + std::uint64_t{page} * 4096;
    c.prp2 = blocks == 2 ? c.prp1 + 4096 : 0;
    c.cdw10 = static_cast<std::uint32_t>(block * lbas);
    c.cdw12 = blocks * lbas - 1;
    return c;
  };
  auto data = [](std::uint32_t page) { return host_address(kern_pool_address(0) + std::uint64_t{page} * 4096, 8192); };
  std::memset(data(0), 0x5A, 4096);
  ASSERT_EQ(q.run(command(nvme::kWrite, 0, 1, 0)), nvme::kSuccess);
  const auto image = machine::image_path(ctl.namespaces[0].image);
  const int fd = ::open(image.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fdatasync(fd), 0);
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  // Two blocks 16 MiB in, far from the written one and from its read-ahead.
  constexpr std::uint64_t kHole = 4096;
  auto resident = [&] {
    void* map = ::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(kHole * 4096));
    unsigned char pages[2] = {1, 1};
    const bool ok = map != MAP_FAILED && ::mincore(map, 8192, pages) == 0;
    if (map != MAP_FAILED) ::munmap(map, 8192);
    return !ok || (pages[0] & 1) != 0 || (pages[1] & 1) != 0;
  };
  ASSERT_FALSE(resident());
  std::memset(data(1), 0xEE, 8192);
  ASSERT_EQ(q.run(command(nvme::kRead, kHole, 2, 1)), nvme::kSuccess);
  EXPECT_EQ(Bytes(data(1), data(1) + 8192), Bytes(8192, 0)) << "a hole reads as zeroes";
  EXPECT_FALSE(resident()) << "the read of a hole read the image";
  ASSERT_EQ(q.run(command(nvme::kRead, 0, 1, 3)), nvme::kSuccess);
  EXPECT_EQ(Bytes(data(3), data(3) + 4096), Bytes(4096, 0x5A));
  std::memset(data(4), 0x6B, 4096);
  ASSERT_EQ(q.run(command(nvme::kWrite, kHole + 1, 1, 4)), nvme::kSuccess);
  std::memset(data(5), 0xEE, 8192);
  ASSERT_EQ(q.run(command(nvme::kRead, kHole, 2, 5)), nvme::kSuccess);
  EXPECT_EQ(Bytes(data(5), data(5) + 4096), Bytes(4096, 0)) << "the block beside the written one";
  EXPECT_EQ(Bytes(data(5) + 4096, data(5) + 8192), Bytes(4096, 0x6B)) << "the block written into the hole";
  ::close(fd);
  q.restart();
}

// A drive pulled while it carries out a batch of commands moves no data after
// the pull, and completes none of them: the rest of the batch is lost with it.
TEST_F(KdriverTest, ADrivePulledInTheMiddleOfABatchMovesNoDataAfterThePull) {
  IoQueue q;
  ASSERT_NO_FATAL_FAILURE(start_io_queue(&q));
  const machine::NvmeController& ctl = machine_.nvme[0];
  const std::uint32_t lbas = 4096 / ctl.namespaces[0].lba_size;
  // Every read takes 300 ms more; the first one meets a counted media error,
  // whose entry the controller takes once that read is under way.
  machine::add_fault({"nvme_controller", ctl.bdf, "delay", 0, -1, 300});
  machine::add_fault({"nvme_media_error", ctl.bdf, "fail", 0, 1, 0, lbas, lbas});
  auto data = [](std::uint32_t page) { return host_address(kern_pool_address(0) + std::uint64_t{page} * 4096, 4096); };
  for (std::uint32_t block = 1; block <= 2; ++block) {
    nvme::SubmissionEntry c{};
    c.opcode = nvme::kRead;
    c.cid = static_cast<std::uint16_t>(block);
    c.nsid = ctl.namespaces[0].nsid;
    c.prp1 = kern_pool_address(0) + std::uint64_t{block} * 4096;
    c.cdw10 = block * lbas;
    c.cdw12 = lbas - 1;
    std::memset(data(block), 0xEE, 4096);
    q.sq[q.tail++] = c;
  }
  platform::bus::write_doorbell(&q.doorbells[2 * IoQueue::kQueue * q.stride], q.tail);
  ASSERT_TRUE(kalvo::testing::eventually([] {
    for (const machine::Fault& f : machine::list_faults())
      if (f.call == "nvme_media_error") return false;
    return true;
  })) << "the batch never started";
  machine::update_state([&](nlohmann::json& s) { s["controllers"][ctl.bdf]["present"] = false; });
  EXPECT_FALSE(kalvo::testing::eventually(
      [&] { return std::memcmp(data(2), Bytes(4096, 0xEE).data(), 4096) != 0; }, std::chrono::seconds(1)))
      << "the pulled drive moved a read's data after its pull";
  EXPECT_EQ(std::atomic_ref<std::uint16_t>(q.cq[0].status).load() & 1, 0) << "the pulled drive completed a command";
  machine::clear_faults();
  q.restart();
}

// A doorbell that brings a run of adjacent writes (then reads) moves them at
// once, and still completes each with its own status: one that meets a media
// error or names memory outside the DMA space fails alone, and the rest land
// at their own blocks.
TEST_F(KdriverTest, AControllerServesARunOfAdjacentCommandsAndCompletesEachOnItsOwn) {
  DWORD error = 0;
  query(machine::controller_nqn(machine_.nvme[0]), &error);
  ASSERT_EQ(error, ERROR_SUCCESS);
  ASSERT_EQ(call(kPciNvmeReset, Bytes(8, 0)), ERROR_SUCCESS);
  const std::uint32_t lbas = 4096 / machine_.nvme[0].namespaces[0].lba_size;  // LBAs per 4 KiB block
  machine::add_fault({"nvme_media_error", machine_.nvme[0].bdf, "fail", 0, 1, 0, 3 * lbas, 1});
  constexpr std::uint32_t kQueue = 1, kEntries = 512, kCommands = 8;
  auto* sq = reinterpret_cast<nvme::SubmissionEntry*>(host_address(prealloc_address(1025 + kQueue - 1), 65536));
  auto* cq = reinterpret_cast<nvme::CompletionEntry*>(host_address(prealloc_address(3105 + kQueue - 1), 16384));
  auto* doorbells = reinterpret_cast<std::uint32_t*>(host_address(register_space_address(0) + 4096, 4096));
  const std::uint32_t stride = (4u << machine_.nvme[0].doorbell_stride) / 4;
  ASSERT_NE(sq, nullptr);
  ASSERT_NE(cq, nullptr);
  ASSERT_NE(doorbells, nullptr);
  auto page = [](std::uint32_t i) { return kern_pool_address(0) + std::uint64_t{i} * 4096; };
  std::uint32_t tail = 0, head = 0;
  // Submits one command per block [0, kCommands) from or into pages
  // `first_page`..., command 5 naming memory outside the DMA space, and
  // rings once; the statuses in command order.
  auto run = [&](std::uint8_t opcode, std::uint32_t first_page) {
    for (std::uint32_t i = 0; i < kCommands; ++i) {
      nvme::SubmissionEntry c{};
      c.opcode = opcode;
      c.cid = static_cast<std::uint16_t>(100 + i);
      c.nsid = machine_.nvme[0].namespaces[0].nsid;
      c.prp1 = i == 5 ? 0x1000 : page(first_page + i);
      c.cdw10 = i * lbas;
      c.cdw12 = lbas - 1;
      sq[tail] = c;
      tail = (tail + 1) % kEntries;
    }
    platform::bus::write_doorbell(&doorbells[2 * kQueue * stride], tail);
    std::vector<std::uint16_t> statuses(kCommands, 0xFFFF);
    for (std::uint32_t n = 0; n < kCommands; ++n, ++head) {
      nvme::CompletionEntry* e = &cq[head];
      auto posted = [&] { return (std::atomic_ref<std::uint16_t>(e->status).load() & 1) == 1; };
      EXPECT_TRUE(kalvo::testing::eventually(posted));
      if (e->cid >= 100 && e->cid < 100 + kCommands) statuses[e->cid - 100] = nvme::status_of(e->status);
    }
    platform::bus::write_doorbell(&doorbells[(2 * kQueue + 1) * stride], head);
    return statuses;
  };
  for (std::uint32_t i = 0; i < kCommands; ++i) std::memset(host_address(page(i), 4096), 0x10 + i, 4096);
  const std::vector<std::uint16_t> written = run(nvme::kWrite, 0);
  const auto image = machine::image_path(machine_.nvme[0].namespaces[0].image);
  for (std::uint32_t i = 0; i < kCommands; ++i) {
    const std::uint16_t expected = i == 3 ? nvme::kWriteFault : i == 5 ? nvme::kDataTransferError : nvme::kSuccess;
    EXPECT_EQ(written[i], expected) << "write " << i;
    Bytes block(4096, 0xEE);
    const int fd = ::open(image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const ssize_t got = ::pread(fd, block.data(), 4096, static_cast<off_t>(i) * 4096);
    ::close(fd);
    if (got < 4096) std::fill(block.begin() + std::max<ssize_t>(got, 0), block.end(), 0);  // a short image reads as zeroes
    const std::uint8_t want = expected == nvme::kSuccess ? static_cast<std::uint8_t>(0x10 + i) : 0;
    EXPECT_EQ(block, Bytes(4096, want)) << "block " << i;
  }
  for (std::uint32_t i = 0; i < kCommands; ++i) std::memset(host_address(page(8 + i), 4096), 0xEE, 4096);
  const std::vector<std::uint16_t> read = run(nvme::kRead, 8);
  for (std::uint32_t i = 0; i < kCommands; ++i) {
    EXPECT_EQ(read[i], i == 5 ? nvme::kDataTransferError : nvme::kSuccess) << "read " << i;
    if (i == 5) continue;
    const std::uint8_t want = i == 3 ? 0 : static_cast<std::uint8_t>(0x10 + i);
    const std::uint8_t* got = host_address(page(8 + i), 4096);
    EXPECT_EQ(Bytes(got, got + 4096), Bytes(4096, want)) << "read " << i;
  }
  // A block-device reset naming the controller's instance is refused and
  // leaves the controller serving.
  EXPECT_EQ(call(kBlkReset, Bytes(8, 0)), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(run(nvme::kRead, 8)[0], nvme::kSuccess);
}

// A block device over a SCSI disk serves the queues the GPU rings through
// its PD doorbell page once the driver resets it: each command on the disk's
// image with its own status (a media error of the disk's fault entry, no
// deallocation on a SCSI disk). While the disk is out of the machine it
// answers nothing; destroyed, it serves no queue again.
TEST_F(KdriverTest, ABlockDeviceServesItsQueuesOntoItsDiskUntilItIsDestroyed) {
  const machine::ScsiDisk& disk = machine_.scsi.at(0);
  Bytes record(776, 0);
  put_u32(record.data(), 4, 65);
  const std::u16string pdo = to_utf16(machine::scsi_disk_pdo_name(disk));
  std::memcpy(record.data() + 264, pdo.data(), pdo.size() * 2);
  Bytes created;
  ASSERT_EQ(call(kBlkCreate, record, &created, 776), ERROR_SUCCESS);
  const std::uint32_t n = get_u32(created.data(), 0);
  ASSERT_EQ(call(kBlkReset, [n] {
              Bytes b(8, 0);
              put_u32(b.data(), 4, n);
              return b;
            }()),
            ERROR_SUCCESS);
  machine::add_fault({"nvme_media_error", disk.id, "fail", 0, 1, 0, 16, 8});

  constexpr std::uint32_t kQueue = 2, kEntries = 512;
  auto* sq = reinterpret_cast<nvme::SubmissionEntry*>(host_address(prealloc_address(1025 + 65 * n + kQueue - 1), 65536));
  auto* cq = reinterpret_cast<nvme::CompletionEntry*>(host_address(prealloc_address(3105 + 65 * n + kQueue - 1), 16384));
  auto* doorbells = reinterpret_cast<std::uint32_t*>(host_address(prealloc_address(kPdDoorbellEntry + n), 4096));
  ASSERT_NE(sq, nullptr);
  ASSERT_NE(cq, nullptr);
  ASSERT_NE(doorbells, nullptr);
  auto page = [](std::uint32_t i) { return kern_pool_address(0) + std::uint64_t{i} * 4096; };
  std::uint32_t tail = 0, head = 0;
  auto submit = [&](std::uint8_t opcode, std::uint32_t block, std::uint32_t data_page) {
    nvme::SubmissionEntry c{};
    c.opcode = opcode;
    c.cid = static_cast<std::uint16_t>(tail);
    c.nsid = 1;
    c.prp1 = page(data_page);
    c.cdw10 = block * 8;  // 512-byte blocks
    c.cdw12 = 7;
    if (opcode == nvme::kDatasetManagement) {
      c.cdw10 = 0;  // one range
      c.cdw11 = nvme::kDsmDeallocate;
      *reinterpret_cast<nvme::DsmRange*>(host_address(page(data_page), 16)) = {0, 8, 0};
    }
    sq[tail] = c;
    tail = (tail + 1) % kEntries;
    platform::bus::write_doorbell(&doorbells[2 * kQueue], tail);
  };
  auto posted = [&] { return (std::atomic_ref<std::uint16_t>(cq[head].status).load() & 1) == 1; };
  auto complete = [&] {
    EXPECT_TRUE(kalvo::testing::eventually(posted));
    const std::uint16_t status = nvme::status_of(cq[head].status);
    platform::bus::write_doorbell(&doorbells[2 * kQueue + 1], ++head);
    return status;
  };

  for (std::uint32_t i = 0; i < 4; ++i) std::memset(host_address(page(i), 4096), 0x30 + i, 4096);
  struct Case {
    std::uint8_t opcode;
    std::uint32_t block;
    std::uint16_t status;
  };
  for (const Case& c : {Case{nvme::kWrite, 0, nvme::kSuccess}, Case{nvme::kWrite, 1, nvme::kSuccess},
                        Case{nvme::kWrite, 2, nvme::kWriteFault}, Case{nvme::kFlush, 0, nvme::kSuccess},
                        Case{nvme::kDatasetManagement, 0, nvme::kInvalidOpcode}}) {
    submit(c.opcode, c.block, c.block);
    EXPECT_EQ(complete(), c.status) << "opcode " << int{c.opcode} << " block " << c.block;
  }
  submit(nvme::kRead, 0, 8);
  ASSERT_EQ(complete(), nvme::kSuccess);
  EXPECT_EQ(Bytes(host_address(page(8), 4096), host_address(page(8), 4096) + 4096), Bytes(4096, 0x30))
      << "a refused deallocation leaves the block";
  const int fd = ::open(machine::image_path(disk.image).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Bytes second(4096, 0);
  EXPECT_EQ(::pread(fd, second.data(), 4096, 4096), 4096);
  ::close(fd);
  EXPECT_EQ(second, Bytes(4096, 0x31));

  // A hung disk takes no command while its entry stands, then serves it.
  machine::add_fault({"nvme_controller", disk.id, "hang", 0, -1, 0});
  submit(nvme::kRead, 1, 9);
  EXPECT_FALSE(posted()) << "a hung disk completed a command";
  machine::clear_faults();
  ASSERT_EQ(complete(), nvme::kSuccess);
  EXPECT_EQ(Bytes(host_address(page(9), 4096), host_address(page(9), 4096) + 4096), Bytes(4096, 0x31));

  // A slow disk serves each read and write that much later.
  machine::add_fault({"nvme_controller", disk.id, "delay", 0, -1, 300});
  const auto asked = platform::steady_now();
  submit(nvme::kRead, 1, 9);
  ASSERT_EQ(complete(), nvme::kSuccess);
  EXPECT_GE(platform::steady_now() - asked, std::chrono::milliseconds(300));
  machine::clear_faults();

  // The disk is pulled: the read waits unanswered, and the destroyed device
  // never answers it.
  machine::update_state([&](nlohmann::json& s) { s["scsi"][disk.id]["present"] = false; });
  submit(nvme::kRead, 1, 9);
  ASSERT_EQ(call(kBlkDestroy, u32(n)), ERROR_SUCCESS);
  machine::update_state([&](nlohmann::json& s) { s["scsi"][disk.id]["present"] = true; });
  platform::bus::write_doorbell(&doorbells[2 * kQueue], tail);
  EXPECT_FALSE(posted()) << "a destroyed block device completed a command";
  EXPECT_EQ(call(kBlkReset, [n] {
              Bytes b(8, 0);
              put_u32(b.data(), 4, n);
              return b;
            }()),
            ERROR_DEVICE_NOT_CONNECTED);
}

// A disk's block device belongs to the process that created it: a second
// create answers busy while that process lives, and takes the disk once it
// has ended (a killed service's devices serve nothing any more).
TEST_F(KdriverTest, ABlockDeviceOfAnEndedProcessGoesToTheNextCreate) {
  Bytes record(776, 0);
  put_u32(record.data(), 4, 65);
  const std::u16string pdo = to_utf16(machine::scsi_disk_pdo_name(machine_.scsi.at(0)));
  std::memcpy(record.data() + 264, pdo.data(), pdo.size() * 2);
  Bytes out;
  ASSERT_EQ(call(kBlkCreate, record, &out, 776), ERROR_SUCCESS);
  const std::uint32_t n = get_u32(out.data(), 0);
  EXPECT_EQ(call(kBlkCreate, record, &out, 776), ERROR_BUSY);
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  machine::update_state([&](nlohmann::json& s) { s["kdriver"]["instances"][std::to_string(n)]["creator"] = ended; });
  ASSERT_EQ(call(kBlkCreate, record, &out, 776), ERROR_SUCCESS);
  EXPECT_EQ(get_u32(out.data(), 0), n);
  EXPECT_EQ(call(kBlkCreate, record, &out, 776), ERROR_BUSY) << "now this process's again";
}

// Write Uncorrectable marks blocks so that their reads fail as an unrecovered
// read; the marks outlast a reset of the controller (a new controller reads
// them from beside the image), and a write of the block clears its mark.
TEST_F(KdriverTest, WriteUncorrectableMarksLastUntilTheBlockIsWritten) {
  DWORD error = 0;
  query(machine::controller_nqn(machine_.nvme[0]), &error);
  ASSERT_EQ(error, ERROR_SUCCESS);
  ASSERT_NE(machine_.nvme[0].oncs & 0x02, 0) << "the identify data offers Write Uncorrectable";
  const std::uint32_t lbas = 4096 / machine_.nvme[0].namespaces[0].lba_size;
  IoQueue queue = io_queue();
  ASSERT_TRUE(queue.sq && queue.cq && queue.doorbells);
  const std::uint64_t page = kern_pool_address(0);
  auto reset = [&] {
    ASSERT_EQ(call(kPciNvmeReset, Bytes(8, 0)), ERROR_SUCCESS);
    queue.restart();
  };
  // One command on block `block`; its status.
  auto run = [&](std::uint8_t opcode, std::uint32_t block) {
    nvme::SubmissionEntry c{};
    c.opcode = opcode;
    c.nsid = machine_.nvme[0].namespaces[0].nsid;
    c.prp1 = opcode == nvme::kWriteUncorrectable ? 0 : page;
    c.cdw10 = block * lbas;
    c.cdw12 = lbas - 1;
    return queue.run(c);
  };
  reset();
  std::memset(host_address(page, 4096), 0x33, 4096);
  ASSERT_EQ(run(nvme::kWrite, 2), nvme::kSuccess);
  ASSERT_EQ(run(nvme::kWriteUncorrectable, 2), nvme::kSuccess);
  EXPECT_EQ(run(nvme::kRead, 2), nvme::kUnrecoveredReadError);
  EXPECT_EQ(run(nvme::kRead, 1), nvme::kSuccess);
  EXPECT_EQ(run(nvme::kRead, 3), nvme::kSuccess);
  reset();
  EXPECT_EQ(run(nvme::kRead, 2), nvme::kUnrecoveredReadError) << "the mark outlasts the controller";
  std::memset(host_address(page, 4096), 0x44, 4096);
  ASSERT_EQ(run(nvme::kWrite, 2), nvme::kSuccess);
  std::memset(host_address(page, 4096), 0, 4096);
  EXPECT_EQ(run(nvme::kRead, 2), nvme::kSuccess);
  EXPECT_EQ(Bytes(host_address(page, 4096), host_address(page, 4096) + 4096), Bytes(4096, 0x44));
  reset();
  EXPECT_EQ(run(nvme::kRead, 2), nvme::kSuccess) << "the write cleared the mark for good";
}

// A locked self-encrypting drive serves no read or write of its media: every
// Read, Write and Write Zeroes answers Access Denied and leaves the medium as
// it was; unlocked, the same commands are served.
TEST_F(KdriverTest, ALockedDriveRefusesEveryReadAndWrite) {
  machine::Machine m = machine::load_machine();
  m.nvme[0].opal = {true, true, true, std::string(64, '0'), 0};
  machine::save_machine(m);
  IoQueue queue{};
  ASSERT_NO_FATAL_FAILURE(start_io_queue(&queue));
  const std::uint64_t page = kern_pool_address(0);
  auto run = [&](std::uint8_t opcode) {
    nvme::SubmissionEntry c{};
    c.opcode = opcode;
    c.nsid = machine_.nvme[0].namespaces[0].nsid;
    c.prp1 = page;
    c.cdw12 = 0;  // one block at block 0
    return queue.run(c);
  };
  const auto image = machine::image_path(machine_.nvme[0].namespaces[0].image);
  const auto first_block = [&] {
    Bytes block(512, 0);
    const int fd = ::open(image.c_str(), O_RDONLY);
    const ssize_t got = ::pread(fd, block.data(), block.size(), 0);
    ::close(fd);
    if (got < 512) std::fill(block.begin() + std::max<ssize_t>(got, 0), block.end(), 0);
    return block;
  };
  std::memset(host_address(page, 4096), 0x6B, 4096);
  for (std::uint8_t opcode : {nvme::kWrite, nvme::kRead, nvme::kWriteZeroes})
    EXPECT_EQ(run(opcode), nvme::kAccessDenied) << "opcode " << int{opcode};
  EXPECT_EQ(first_block(), Bytes(512, 0)) << "a locked drive wrote";
  EXPECT_EQ(std::vector<std::uint8_t>(host_address(page, 512), host_address(page, 512) + 512), Bytes(512, 0x6B))
      << "a locked drive read";

  machine::update_state([&](nlohmann::json& s) { set_opal_runtime(s, machine_.nvme[0].bdf, {false, 0}); });
  EXPECT_EQ(run(nvme::kWrite), nvme::kSuccess);
  EXPECT_EQ(first_block(), Bytes(512, 0x6B));
  EXPECT_EQ(run(nvme::kWriteZeroes), nvme::kSuccess);
  EXPECT_EQ(first_block(), Bytes(512, 0));
}

// The controller looks at the fault table only when the machine's change word
// moved (or every few milliseconds): a fault added or removed between two
// commands of a stream, with no pause, meets the very next command (a lock
// written to the state does too: ALockedDriveRefusesEveryReadAndWrite).
TEST_F(KdriverTest, AFaultChangedBetweenTwoCommandsMeetsTheNextOne) {
  IoQueue queue{};
  ASSERT_NO_FATAL_FAILURE(start_io_queue(&queue));
  const std::string& bdf = machine_.nvme[0].bdf;
  const std::uint32_t lbas = 4096 / machine_.nvme[0].namespaces[0].lba_size;
  auto read_block = [&](std::uint32_t block) {
    nvme::SubmissionEntry c{};
    c.opcode = nvme::kRead;
    c.nsid = machine_.nvme[0].namespaces[0].nsid;
    c.prp1 = kern_pool_address(0);
    c.cdw10 = block * lbas;
    c.cdw12 = lbas - 1;
    return queue.run(c);
  };
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(read_block(2), nvme::kSuccess) << "round " << round;
    machine::add_fault({"nvme_media_error", bdf, "fail", 0, -1, 0, 2 * lbas, lbas});
    EXPECT_EQ(read_block(1), nvme::kSuccess) << "round " << round << ": outside the entry's blocks";
    EXPECT_EQ(read_block(2), nvme::kUnrecoveredReadError) << "round " << round << ": the added entry was not seen";
    ASSERT_EQ(machine::remove_faults("nvme_media_error", bdf), 1u);
  }
}

TEST_F(KdriverTest, DeallocateMakesTheWholeNamespaceReadZero) {
  DWORD error = 0;
  query(machine::controller_nqn(machine_.nvme[0]), &error);
  const auto image = machine::image_path(machine_.nvme[0].namespaces[0].image);
  {
    int fd = ::open(image.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "metadata", 8, (128 << 20) - 4096), 8);
    ::close(fd);
  }
  ASSERT_EQ(call(kPciNvmeDealloc, u32(0)), ERROR_SUCCESS);
  EXPECT_EQ(std::filesystem::file_size(image), 128ull << 20) << "the size stays";
  char tail[8] = {1};
  int fd = ::open(image.c_str(), O_RDONLY);
  ASSERT_EQ(::pread(fd, tail, 8, (128 << 20) - 4096), 8);
  ::close(fd);
  EXPECT_EQ(std::string(tail, 8), std::string(8, '\0'));
  EXPECT_EQ(call(kPciNvmeDealloc, u32(5)), ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(KdriverTest, InternalIoStaysInsideTheNamespaceAndFaultsFailIt) {
  DWORD error = 0;
  query(machine::controller_nqn(machine_.nvme[0]), &error);
  auto header = [](std::uint32_t type, std::uint64_t offset, std::uint64_t length) {
    Bytes h(40, 0);
    put_u32(h.data(), 4, 0);
    put_u32(h.data(), 8, type);
    put_u64(h.data(), 24, offset);
    put_u64(h.data(), 32, length);
    return h;
  };
  Bytes out;
  const std::uint64_t size = 128ull << 20;
  EXPECT_EQ(call(kPciInternalIo, header(0, size - 4096, 4096), &out, 4096), ERROR_SUCCESS);
  EXPECT_EQ(call(kPciInternalIo, header(0, size - 4095, 4096), &out, 4096), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(call(kPciInternalIo, header(0, ~0ull - 10, 4096), &out, 4096), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(call(kPciInternalIo, header(0, 0, 4096), &out, 4095), ERROR_INVALID_PARAMETER) << "output != length";
  EXPECT_EQ(call(kPciInternalIo, header(1, 0, 4096), &out, 0), ERROR_INVALID_PARAMETER) << "write without its data";
  EXPECT_EQ(call(kPciInternalIo, header(7, 0, 0), &out, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(call(kPciInternalIo, header(2, 0, 4096), &out, 0), ERROR_SUCCESS) << "flush";
  Bytes unknown = header(0, 0, 512);
  put_u32(unknown.data(), 4, 9);
  EXPECT_EQ(call(kPciInternalIo, unknown, &out, 512), ERROR_DEVICE_NOT_CONNECTED);
  machine::add_fault({"internal_io", "instance 0", "fail", ERROR_IO_DEVICE, 1, 0});
  EXPECT_EQ(call(kPciInternalIo, header(0, 0, 512), &out, 512), ERROR_IO_DEVICE);
  EXPECT_EQ(call(kPciInternalIo, header(0, 0, 512), &out, 512), ERROR_SUCCESS);
  // Only the controller's driver changes: the stored instance is stale, and
  // the I/O, which changes nothing, must not reach the namespace through it.
  bind(machine_.nvme[0].bdf, "inbox");
  EXPECT_EQ(call(kPciInternalIo, header(0, 0, 512), &out, 512), ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(KdriverTest, DmaRecordsDescribeTheArenaAndOnlyExactMappingsUnmap) {
  Bytes pool, table, out;
  ASSERT_EQ(call(kGetDmaPool, {}, &pool, 4264), ERROR_SUCCESS);
  ASSERT_EQ(get_u32(pool.data(), 0), 2u) << "the machine's two NUMA nodes";
  EXPECT_EQ(pool[36], 0);
  EXPECT_EQ(pool[37], 1);
  EXPECT_EQ(get_u32(pool.data(), 12) - get_u32(pool.data(), 4), 4u) << "a 2048-page table takes 4 pages";
  const std::uint64_t kern1 = get_u64(pool.data(), 168 + 8), table1 = get_u64(pool.data(), 2216 + 8);
  EXPECT_EQ(kern1, kern_pool_address(1));
  const std::uint8_t* host_table = host_address(table1, 8 * 2048);
  ASSERT_NE(host_table, nullptr);
  EXPECT_EQ(get_u64(host_table, 8 * 5), kern1 + 5 * 4096) << "the page-address table names the pool's pages";
  EXPECT_EQ(table1, kern1 + 4096ull * get_u32(pool.data(), 4)) << "the table fills the pool's last pages";
  const std::uint64_t gpu1 = get_u64(pool.data(), 1192 + 8), gpu_table1 = get_u64(pool.data(), 3240 + 8);
  EXPECT_EQ(gpu_table1, gpu1 + 4096ull * get_u32(pool.data(), 8));

  ASSERT_EQ(call(kGetPreallocMem, {}, &table, 43840), ERROR_SUCCESS);
  std::uint64_t previous_end = 0;
  for (std::uint32_t i = 0; i < kPreallocUsed; ++i) {
    const std::uint64_t a = get_u64(table.data(), 8 * i), size = prealloc_page_size(i);
    ASSERT_EQ(a % size, 0u) << i;
    ASSERT_GE(a, previous_end) << "pages overlap at " << i;
    previous_end = a + size;
  }
  EXPECT_LE(previous_end, kPhysBase + kPreallocBytes);
  EXPECT_EQ(get_u64(table.data(), 8 * kPreallocUsed), 0u);
  EXPECT_EQ(prealloc_page_size(1284), 32u << 10) << "PD 3 queue 65 is a submission queue";

  Bytes map(24, 0);
  put_u64(map.data(), 0, get_u64(table.data(), 8 * 1));
  put_u64(map.data(), 16, 65536);
  ASSERT_EQ(call(kMapPhys, map, &out, 24), ERROR_SUCCESS);
  const std::uint64_t va = get_u64(out.data(), 8);
  ASSERT_NE(va, 0u);
  std::memset(reinterpret_cast<void*>(va), 0xAB, 65536);  // the mapping is usable memory
  Bytes wrong = out;
  put_u64(wrong.data(), 16, 4096);
  EXPECT_EQ(call(kUnmapPhys, wrong), ERROR_INVALID_PARAMETER) << "length differs";
  EXPECT_EQ(call(kUnmapPhys, out), ERROR_SUCCESS);
  EXPECT_EQ(call(kUnmapPhys, out), ERROR_INVALID_PARAMETER) << "already unmapped";
  put_u64(map.data(), 0, kPhysBase + kArenaBytes - 4096);
  put_u64(map.data(), 16, 8192);
  EXPECT_EQ(call(kMapPhys, map, &out, 24), ERROR_INVALID_PARAMETER) << "leaves the arena";
}

TEST_F(KdriverTest, DriveGroupsHoldVirtualDrivesWhoseDisksComeAndGo) {
  Bytes dg(16, 0);
  put_u64(dg.data(), 0, 1000);
  put_u32(dg.data(), 8, 2);
  ASSERT_EQ(send(kDgCreate, dg), ERROR_SUCCESS);
  EXPECT_EQ(send(kDgCreate, dg), ERROR_ALREADY_EXISTS);
  put_u32(dg.data(), 8, 4);
  EXPECT_EQ(send(kDgCreate, dg), ERROR_INVALID_PARAMETER) << "ids are 0-3";

  Bytes vd(392, 0);
  put_u64(vd.data(), 0, 200);
  put_u64(vd.data(), 8, 800);
  put_u32(vd.data(), 16, 2);
  put_u32(vd.data(), 20, 1);
  put_text(vd.data(), 68, 222, "nqn.2023-01.com.kalvo:vd1", '\0');
  put_text(vd.data(), 291, 40, "KALVO VD", ' ');
  put_text(vd.data(), 331, 20, "0123456789ABCDEF", ' ');
  put_text(vd.data(), 351, 8, "1.0", ' ');
  vd[375] = 0x65;
  put_u64(vd.data(), 8, 801);
  EXPECT_EQ(send(kVdCreate, vd), ERROR_INVALID_PARAMETER) << "one block past the group";
  put_u64(vd.data(), 8, 800);
  ASSERT_EQ(send(kVdCreate, vd), ERROR_SUCCESS);
  EXPECT_EQ(send(kVdCreate, vd), ERROR_ALREADY_EXISTS);

  const nlohmann::json state = machine::read_state();
  auto disks = machine::list_virtual_disks(state);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].key, (2u << 16) | 1);
  EXPECT_EQ(disks[0].vendor, "KALVO");
  EXPECT_EQ(disks[0].model, "KALVO VD");
  EXPECT_EQ(disks[0].nqn, "nqn.2023-01.com.kalvo:vd1");
  EXPECT_EQ(disks[0].size, 800ull * 4096);
  EXPECT_EQ(machine::disk_number(state, "vd:131073"), disks[0].disk_number);
  EXPECT_EQ(disks[0].disk_number, 3) << "after the system disk and the two NVMe disks of the first boot";
  EXPECT_EQ(disks[0].path.rfind("\\\\?\\scsi#disk&ven_kalvo&prod_virtual_drive#", 0), 0u)
      << "every virtual-drive disk reports the product Virtual Drive: " << disks[0].path;

  // The disk requests the service makes of a new disk: the sizes checked, the
  // effects kept in the machine state, a read-only disk refusing writes.
  {
    HANDLE disk = create_file_w(to_utf16(disks[0].path), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    DWORD returned = 0;
    DISK_CACHE_INFORMATION cache;
    cache.WriteCacheEnabled = 1;
    EXPECT_FALSE(device_io_control(disk, IOCTL_DISK_SET_CACHE_INFORMATION, &cache, 20, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(device_io_control(disk, IOCTL_DISK_SET_CACHE_INFORMATION, &cache, sizeof cache, nullptr, 0, &returned,
                                  nullptr));
    SET_DISK_ATTRIBUTES attributes;
    attributes.Attributes = attributes.AttributesMask = DISK_ATTRIBUTE_READ_ONLY;
    attributes.Version = 32;
    EXPECT_FALSE(device_io_control(disk, IOCTL_DISK_SET_DISK_ATTRIBUTES, &attributes, sizeof attributes, nullptr, 0,
                                   &returned, nullptr))
        << "version 40 only";
    attributes.Version = sizeof attributes;
    EXPECT_TRUE(device_io_control(disk, IOCTL_DISK_SET_DISK_ATTRIBUTES, &attributes, sizeof attributes, nullptr, 0,
                                  &returned, nullptr));
    const machine::VirtualDisk changed = machine::list_virtual_disks(machine::read_state())[0];
    EXPECT_TRUE(changed.write_cache);
    EXPECT_TRUE(changed.read_only);
    std::vector<std::uint8_t> block(4096, 0);
    DWORD written = 0;
    EXPECT_FALSE(write_file(disk, block.data(), 4096, &written));
    EXPECT_EQ(get_last_error(), ERROR_WRITE_PROTECT);
    close_handle(disk);
  }

  Bytes resume(8, 0);
  put_u64(resume.data(), 0, (1ull << 32) | ((2u << 16) | 1));
  EXPECT_EQ(send(kVdResume, resume), ERROR_SUCCESS);
  put_u64(resume.data(), 0, (1ull << 40) | ((2u << 16) | 1));
  EXPECT_EQ(send(kVdResume, resume), ERROR_INVALID_PARAMETER) << "undefined bits set";
  EXPECT_EQ(send(kDgDestroy, u32(2)), ERROR_BUSY) << "its virtual drive is still there";
  ASSERT_EQ(send(kVdDestroy, u32((2u << 16) | 1)), ERROR_SUCCESS);
  EXPECT_EQ(send(kVdDestroy, u32((2u << 16) | 1)), ERROR_NOT_FOUND);
  EXPECT_EQ(send(kDgReset, u32(2)), ERROR_SUCCESS);
  EXPECT_EQ(send(kDgDestroy, u32(2)), ERROR_SUCCESS);
  EXPECT_EQ(send(kDgReset, u32(2)), ERROR_NOT_FOUND);

  const nlohmann::json after = machine::read_state();
  EXPECT_TRUE(machine::list_virtual_disks(after).empty());
  EXPECT_FALSE(machine::disk_number(after, "vd:131073"));
  auto notes = machine::pending_notifications(after);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].type, "device_arrival");
  EXPECT_EQ(notes[1].type, "device_removal");
  EXPECT_EQ(notes[0].path, notes[1].path);
  EXPECT_EQ(notes[0].interface_class, machine::kDiskInterfaceClass);
}

// No engine serves the queues here: a command stays in flight until its
// issuer is killed, its pages held for a completion that never comes. Seven
// such commands of 256 blocks hold all but 245 pages, too few for the next,
// whose reader gives up by its deadline; a reset of another group leaves them
// held, a reset of their group gives them back.
TEST_F(KdriverTest, AResetGroupGivesBackThePagesOfCommandsWhoseIssuersDied) {
  for (std::uint32_t dg = 0; dg < 2; ++dg) {
    Bytes group(16, 0);
    put_u64(group.data(), 0, 4096);
    put_u32(group.data(), 8, dg);
    ASSERT_EQ(send(kDgCreate, group), ERROR_SUCCESS);
    Bytes vd(392, 0);
    put_u64(vd.data(), 8, 4096);
    put_u32(vd.data(), 16, dg);
    put_u32(vd.data(), 28, 256);  // blocks of one command
    put_text(vd.data(), 68, 222, "nqn.2023-01.com.kalvo:dg" + std::to_string(dg), '\0');
    ASSERT_EQ(send(kVdCreate, vd), ERROR_SUCCESS);
  }
  // A reader that finds no pages gives up at once on the sped-up clock.
  platform::set_time_scale(0.001);
  const int cpu = kalvo::testing::usable_cpus().front();
  const auto* tail = reinterpret_cast<const std::uint32_t*>(host_address(prealloc_address(5217), 4096)) +
                     2 * (cpu % 128 + 1);  // the SQ tail doorbell of DG0's queue of that CPU
  auto tail_now = [&] { return std::atomic_ref<const std::uint32_t>(*tail).load(); };
  std::vector<std::uint8_t> bytes(256 * 4096);  // before the fork: the child touches no heap
  // A process reading 256 blocks of DG0's virtual drive.
  auto start_reader = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      kalvo::testing::pin_to(cpu);
      std::uint64_t moved = 0;
      ::_exit(virtual_disk_io(0, bytes.data(), 0, bytes.size(), true, &moved) == ERROR_IO_DEVICE ? 0 : 1);
    }
    return pid;
  };
  auto submits = [&] {
    const std::uint32_t before = tail_now();
    const pid_t pid = start_reader();
    const bool submitted = kalvo::testing::eventually([&] { return tail_now() != before; });
    int status = 0;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return submitted;
  };
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(submits()) << "reader " << i << " never submitted";

  ASSERT_EQ(send(kDgReset, u32(1)), ERROR_SUCCESS);
  const std::uint32_t before = tail_now();
  const pid_t starved = start_reader();
  int status = 0;
  // Its deadline is 30 s of machine time: moments on the sped-up clock,
  // unless its wait for pages never sleeps.
  EXPECT_TRUE(kalvo::testing::eventually([&] { return ::waitpid(starved, &status, WNOHANG) == starved; },
                                         std::chrono::seconds(10)))
      << "the reader kept looking for pages";
  ::kill(starved, SIGKILL);
  ::waitpid(starved, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader did not give up as ERROR_IO_DEVICE";
  EXPECT_EQ(tail_now(), before) << "another group's reset gave the dead commands' pages back";

  ASSERT_EQ(send(kDgReset, u32(0)), ERROR_SUCCESS);
  EXPECT_TRUE(submits()) << "the reset of their group left the dead commands' pages held";
  EXPECT_EQ(send(kDgReset, u32(0)), ERROR_SUCCESS);  // every page free again
}

// A request larger than the drive's transfer limit puts all its pieces in
// flight before it waits; the test stands for the engine and completes them
// last piece first, one of them failing. The request fails with that piece's
// error and counts as moved only the pieces before it, whatever came after.
TEST_F(KdriverTest, ALargeRequestHasEveryPieceInFlightAndFailsWithItsFirstFailingPiece) {
  Bytes group(16, 0);
  put_u64(group.data(), 0, 4096);
  ASSERT_EQ(send(kDgCreate, group), ERROR_SUCCESS);
  Bytes vd(392, 0);
  put_u64(vd.data(), 8, 4096);
  put_u32(vd.data(), 28, 2);  // blocks of one command
  put_text(vd.data(), 68, 222, "nqn.2023-01.com.kalvo:dg0", '\0');
  ASSERT_EQ(send(kVdCreate, vd), ERROR_SUCCESS);
  const int cpu = kalvo::testing::usable_cpus().front();
  const std::uint32_t q = cpu % 128 + 1;  // DG0's queue of that CPU
  std::uint8_t* doorbells = host_address(prealloc_address(kDgDoorbellEntry), 4096);
  auto* sq = reinterpret_cast<nvme::SubmissionEntry*>(host_address(prealloc_address(1 + q - 1), 65536));
  auto* cq = reinterpret_cast<nvme::CompletionEntry*>(host_address(prealloc_address(513 + q - 1), 16384));
  auto word = [&](std::uint32_t at) { return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(doorbells + at)).load(); };
  struct Case {
    bool read;
    std::uint32_t failing_piece;
    std::uint16_t status;
    DWORD error;
  };
  for (const Case& c : {Case{true, 2, nvme::kUnrecoveredReadError, ERROR_CRC}, Case{false, 1, nvme::kWriteFault, ERROR_IO_DEVICE}}) {
    constexpr std::uint32_t kPieces = 4;
    Bytes data(kPieces * 2 * 4096, 0x5A);
    const std::uint32_t sq_tail = word(8 * q), cq_head = word(8 * q + 4);
    auto request = std::async(std::launch::async, [&] {
      kalvo::testing::pin_to(cpu);
      std::uint64_t moved = 0;
      const DWORD e = virtual_disk_io(0, data.data(), 0, data.size(), c.read, &moved);
      return std::make_pair(e, moved);
    });
    const bool all_in_flight = kalvo::testing::eventually([&] { return word(8 * q) == sq_tail + kPieces; },
                                                          std::chrono::seconds(10));
    EXPECT_TRUE(all_in_flight) << "only " << word(8 * q) - sq_tail << " pieces were submitted before the first completion";
    const std::uint32_t submitted = word(8 * q) - sq_tail;
    for (std::uint32_t n = 0; n < submitted; ++n) {
      const std::uint32_t at = submitted - 1 - n;  // the last submitted completes first
      const nvme::SubmissionEntry& e = sq[sq_tail + at];
      const std::uint32_t piece = e.cdw10 / 2;
      const bool fails = piece == c.failing_piece;
      if (c.read && !fails)
        for (std::uint64_t prp : {e.prp1, e.prp2}) std::memset(host_address(prp, 4096), 0x30 + piece, 4096);
      nvme::CompletionEntry& out = cq[cq_head + n];
      out.cid = e.cid;
      out.sq_head = static_cast<std::uint16_t>(sq_tail + at + 1);
      std::atomic_ref<std::uint16_t>(out.status)
          .store(nvme::completion_status(fails ? c.status : nvme::kSuccess, 1), std::memory_order_release);
    }
    platform::bus::signal(platform::bus::host_line());
    const auto [error, moved] = request.get();
    EXPECT_EQ(error, c.error) << (c.read ? "read" : "write");
    EXPECT_EQ(moved, c.failing_piece * 2 * 4096ull) << "bytes of other pieces counted as moved";
    for (std::uint32_t piece = 0; c.read && piece < c.failing_piece; ++piece)
      EXPECT_EQ(data[piece * 2 * 4096], 0x30 + piece) << "piece " << piece << " was not read";
    EXPECT_EQ(word(8 * q + 4), cq_head + submitted) << "the completions were not all taken";
  }
  EXPECT_EQ(send(kDgReset, u32(0)), ERROR_SUCCESS);
}

TEST_F(KdriverTest, VersionCpuCountAndMarks) {
  machine_.kdriver.version = std::string(64, 'v');
  machine_.identity.cpu_count = 192;
  machine::save_machine(machine_);
  Bytes out;
  ASSERT_EQ(call(kGetVersion, {}, &out, 64), ERROR_SUCCESS);
  EXPECT_EQ(std::string(out.begin(), out.end()), std::string(64, 'v')) << "no room for a NUL";
  ASSERT_EQ(call(kGetCpuNr, {}, &out, 4), ERROR_SUCCESS);
  EXPECT_EQ(get_u32(out.data(), 0), 192u) << "reported as the machine has it";

  Bytes nqn(223, 'q');
  ASSERT_EQ(call(kForcekmemSet, nqn), ERROR_SUCCESS);
  Bytes dgid(228, 0);
  put_text(dgid.data(), 0, 224, "nqn.x", '\0');
  put_u32(dgid.data(), 224, 3);
  ASSERT_EQ(call(kPdSetDgid, dgid), ERROR_SUCCESS);
  put_u32(dgid.data(), 224, 4);
  EXPECT_EQ(call(kPdSetDgid, dgid), ERROR_INVALID_PARAMETER);
  const nlohmann::json state = machine::read_state()["kdriver"];
  EXPECT_TRUE(state["forcekmem"].contains(std::string(223, 'q')));
  EXPECT_EQ(state["pd_dgid"]["nqn.x"], 3);
}

TEST_F(KdriverTest, InjectedFailuresFollowTheRequestsCompletion) {
  HANDLE overlapped = create_file_w(to_utf16(machine::KernelDriver::kDefaultPath), GENERIC_READ | GENERIC_WRITE,
                                    0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
  machine::add_fault({"DeviceIoControl:0x42460", "", "fail", ERROR_GEN_FAILURE, 1, 0});
  machine::add_fault({"DeviceIoControl:0x4246C", "", "fail", ERROR_CRC, 1, 0});
  std::uint8_t out[64];
  OVERLAPPED ov{};
  EXPECT_FALSE(device_io_control(overlapped, kGetVersion, nullptr, 0, out, 64, nullptr, &ov));
  EXPECT_EQ(get_last_error(), ERROR_GEN_FAILURE) << "a request that completes at once fails at once";
  std::uint8_t header[40] = {};
  EXPECT_FALSE(device_io_control(overlapped, kPciInternalIo, header, 40, out, 0, nullptr, &ov));
  EXPECT_EQ(get_last_error(), ERROR_IO_PENDING);
  EXPECT_FALSE(get_overlapped_result(overlapped, &ov, nullptr, 1));
  EXPECT_EQ(get_last_error(), ERROR_CRC);
  close_handle(overlapped);
}

TEST_F(KdriverTest, DeviceEventsQueueWithTheirCodeAndNqn) {
  raise_device_event(3, "nqn.2014.08.org.nvmexpress:144d144dS6EUNA0T100001");
  auto notes = machine::take_notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].type, "custom_event");
  EXPECT_EQ(notes[0].interface_class, "{9d2104ef-8e64-4b61-b1be-8a0a7ed85239}");
  EXPECT_EQ(notes[0].code, 3u);
  EXPECT_EQ(notes[0].nqn, "nqn.2014.08.org.nvmexpress:144d144dS6EUNA0T100001");
  EXPECT_TRUE(machine::take_notifications().empty());
  EXPECT_THROW(raise_device_event(1, std::string(224, 'n')), std::invalid_argument);
  EXPECT_THROW(raise_device_event(1, ""), std::invalid_argument);
}

}  // namespace
}  // namespace kalvo::kdriver
