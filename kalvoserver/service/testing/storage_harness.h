// The service on a machine of eight NVMe drives made PDs, with the calls the
// drive-group and virtual-drive request tests share.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/event_db.h"
#include "device/kernel_interface.h"
#include "drives/drive_group.h"
#include "gpu/ipc_page_access.h"
#include "kalvoapi/api_calls.h"
#include "machine/machine.h"
#include "service/testing/service_harness.h"

namespace kalvo::testing {

// SetUp() leaves a started service with one PD for each controller. The request helpers go through
// the stub, so a test takes the path of an outside client. Helpers that return a status leave the
// verdict to the test, while those that return a reply record a failure themselves when the call
// is not OK. kicks() and finish_dg_destroy() lock the service mutex, so a test must not hold it
// when it calls them.
class StorageHarness : public ServiceHarness {
 protected:
  // 192 MiB drives by default: 128 MiB of data area besides the 64 MiB the
  // drive keeps for itself.
  explicit StorageHarness(int nvme = 8, std::uint64_t nvme_bytes = 192ull << 20) : ServiceHarness(nvme, nvme_bytes) {}

  void SetUp() override {
    ServiceHarness::SetUp();
    start(true);
    // An ASSERT that fails in serve() returns from serve() alone. If that happens before init()
    // ran, `init_status_` still is 1 and this line ends the set-up.
    ASSERT_EQ(init_status_, 0);
    pd_ids_ = add_nvme_pds(static_cast<int>(machine_.nvme.size()));
    ASSERT_EQ(pd_ids_.size(), machine_.nvme.size());
  }

  using Stub = kvapi::ApiCalls;

  grpc::Status create_dg(kvapi::DriveGroupMode mode, const std::vector<std::uint32_t>& ids, int* dg_id = nullptr,
                         kvapi::DriveGroupInitType init = kvapi::DGIT_FORCE_CLEAN) {
    kvapi::DriveGroupCreateRequest request;
    request.set_mode(mode);
    request.set_init_type(init);
    for (std::uint32_t id : ids) request.add_pd_ids(id);
    kvapi::DriveGroupCreateReply reply;
    grpc::Status status = call(&Stub::DriveGroupCreate, request, reply);
    // Written even when the call failed, and then from a reply still at its defaults, so the
    // caller has to look at the status before it uses the id.
    if (dg_id) *dg_id = reply.dg_id();
    return status;
  }
  int must_create_dg(kvapi::DriveGroupMode mode, const std::vector<std::uint32_t>& ids) {
    int dg_id = -1;
    const grpc::Status status = create_dg(mode, ids, &dg_id);
    // EXPECT because a fatal assertion cannot be used in a function that returns a value. The test
    // goes on after a failure, so callers also compare the returned id.
    EXPECT_TRUE(status.ok()) << status.error_message();
    return dg_id;
  }
  kvapi::DriveGroupDeleteReply delete_dgs(const std::vector<std::uint32_t>& ids) {
    kvapi::DriveGroupDeleteRequest request;
    for (std::uint32_t id : ids) request.add_dg_ids(id);
    kvapi::DriveGroupDeleteReply reply;
    EXPECT_TRUE(call(&Stub::DriveGroupDelete, request, reply).ok());
    return reply;
  }
  // Destroys in the kernel driver the groups a deletion left queued, as the
  // next kick does once the GPU kernels stopped; nothing when a kick emptied
  // the queue already. Needed before a deleted group's id is used again.
  void finish_dg_destroy() {
    std::lock_guard<std::mutex> lock(service_mutex());
    KernelInterface kernel(handle_);
    for (int dg_id : dg_destroy_queue()) EXPECT_EQ(kernel.kernel_dg_destroy(static_cast<std::uint32_t>(dg_id)), 0);
    // Emptied so that a later kick does not destroy the same groups a second time.
    dg_destroy_queue().clear();
  }
  // `size` is in bytes. With `all_size` the service ignores it and takes all the free blocks of
  // the group.
  grpc::Status create_vd(int dg_id, std::uint64_t size, int* vd_id = nullptr, bool all_size = false,
                         bool force_clean = false) {
    kvapi::VirtualDriveCreateRequest request;
    request.set_dg_id(dg_id);
    request.set_size(size);
    request.set_all_size(all_size);
    request.set_force_clean(force_clean);
    kvapi::VirtualDriveCreateReply reply;
    grpc::Status status = call(&Stub::VirtualDriveCreate, request, reply);
    if (vd_id) *vd_id = reply.vd_id();
    return status;
  }
  grpc::Status edit_pd(int pd_id, const std::string& attr, const std::string& value) {
    kvapi::PhysicalDriveEditRequest request;
    request.set_pd_id(pd_id);
    request.set_attr(attr);
    request.set_val(value);
    kvapi::PhysicalDriveEditReply reply;
    return call(&Stub::PhysicalDriveEdit, request, reply);
  }
  kvapi::VirtualDriveDeleteReply delete_vds(int dg_id, const std::vector<std::uint32_t>& ids, bool force = false) {
    kvapi::VirtualDriveDeleteRequest request;
    request.set_dg_id(dg_id);
    for (std::uint32_t id : ids) request.add_vd_ids(id);
    request.set_force(force);
    kvapi::VirtualDriveDeleteReply reply;
    // Ids the service refuses do not fail the call; they come back in the reply's failed list. A
    // missing group does fail it, so a test of that case has to use call() directly.
    EXPECT_TRUE(call(&Stub::VirtualDriveDelete, request, reply).ok());
    return reply;
  }

  kvapi::VirtualDriveListReply list_vds(const std::vector<int>& dg_ids, const std::vector<int>& vd_ids,
                                        bool all = false) {
    kvapi::VirtualDriveListRequest request;
    for (int id : dg_ids) request.add_dg_ids(id);
    for (int id : vd_ids) request.add_vd_ids(id);
    request.set_all(all);
    kvapi::VirtualDriveListReply reply;
    EXPECT_TRUE(call(&Stub::VirtualDriveList, request, reply).ok());
    return reply;
  }

  // The kicks so far: every kick raises the requested version by one.
  std::uint64_t kicks() {
    std::lock_guard<std::mutex> lock(service_mutex());
    return ipc::requested_version(*ipc_page());
  }
  std::vector<EventRow> events_of(std::int32_t code) {
    std::vector<EventRow> rows, picked;
    EXPECT_EQ(get_event_db()->list_events(0, ~0ull, 0, rows), 0);
    // Filtering keeps the order in which list_events() gave the rows, and tests index the result
    // by position.
    for (auto& r : rows)
      if (r.event_type == code) picked.push_back(r);
    return picked;
  }
  // The stored configuration file's bytes.
  std::string config_file() {
    // A file that cannot be opened reads as an empty string, not as an error.
    std::ifstream in(host_config_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string host_config_path() { return sysroot_.c("Program Files/Morvane/conf/kalvo.conf").string(); }
  // `length` bytes of controller `i`'s namespace image at byte `offset`.
  std::string image_bytes(int i, std::uint64_t offset, std::size_t length) {
    std::ifstream in(image_of(i), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    // The result has `length` bytes in every case: whatever lies past the end of the image stays
    // zero.
    std::string bytes(length, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    return bytes;
  }
  void write_image(int i, std::uint64_t offset, const std::string& bytes) {
    // Opening for both reading and writing keeps the bytes already there; output alone would empty
    // the image. It also means that a missing image is not created.
    std::fstream out(image_of(i), std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::path image_of(int i) {
    // Looks at the controller's first namespace only; at() throws for an index the machine does
    // not have.
    return machine::image_path(machine_.nvme.at(static_cast<std::size_t>(i)).namespaces.at(0).image);
  }

  // Entry `i` belongs to controller `i`: SetUp() asserts that none was skipped.
  std::vector<int> pd_ids_;
};

}  // namespace kalvo::testing
