// The driver's drive groups (ids 0-3) and virtual drives. A started virtual
// drive is a disk of vendor KALVO in the machine until it is destroyed.
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "kdriver/bytes.h"
#include "kdriver/driver_state.h"
#include "kdriver/handlers.h"
#include "kdriver/requests.h"
#include "kdriver/vd_io.h"
#include "machine/disks.h"
#include "machine/state.h"

namespace kalvo::kdriver {

using win::DWORD;

namespace {

// The sub-code and the payload length fill the first 8 bytes. ControlDevice::control has already
// matched the length against its table, so the handlers below read their payload without checking
// its size.
constexpr std::size_t kPayload = 8;  // the payload's offset in the envelope
constexpr std::size_t kDescriptorSize = 392;

// Runs `work` inside machine::update_state and carries its result out through the captured
// `error`. Each handler makes its checks in `work` before its first change, so a refused request
// leaves the state as it was.
DWORD with_state(const std::function<DWORD(DriverState&, nlohmann::json&)>& work) {
  DWORD error = win::ERROR_SUCCESS;
  machine::update_state([&](nlohmann::json& state) {
    DriverState d(state);
    error = work(d, state);
  });
  return error;
}

// Two lower-case digits per byte, so the 392-byte descriptor becomes 784 characters of JSON text;
// unhex turns them back.
std::string hex(const std::uint8_t* b, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", b[i]);
  return out;
}

// Reads whole pairs only: an odd last digit is dropped, and empty text gives an empty vector.
// std::stoul throws on a pair that does not start as a number.
std::vector<std::uint8_t> unhex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

// The text ends at the first NUL, then loses its trailing spaces, so a field of nothing but spaces
// gives an empty string.
std::string trimmed_text(const std::uint8_t* b, std::size_t at, std::size_t width) {
  std::string t = get_text(b, at, width);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// The disk the virtual drive of this descriptor presents.
machine::VirtualDisk disk_of(const std::uint8_t* vd, std::uint32_t key) {
  machine::VirtualDisk disk;
  disk.key = key;
  disk.model = trimmed_text(vd, 291, 40);
  disk.serial = trimmed_text(vd, 331, 20);
  disk.revision = trimmed_text(vd, 351, 8);
  disk.nqn = get_text(vd, 68, 223);
  disk.nguid = hex(vd + 359, 16);
  disk.eui64 = hex(vd + 375, 8);
  // The descriptor counts blocks of 4096 bytes: a count of 262144 gives a disk of 1 GiB.
  disk.size = get_u64(vd, 8) * 4096;
  return disk;
}

// Takes a key of the virtual_drives section, the decimal text of group << 16 | id: "131077" is
// 0x20005, drive 5 of group 2.
std::uint32_t vd_group(const std::string& key) { return static_cast<std::uint32_t>(std::stoul(key)) >> 16; }

}  // namespace

DWORD dg_create(Call& c) {
  const std::uint8_t* p = c.buffer + kPayload;
  const std::uint64_t blocks = get_u64(p, 0);
  const std::uint32_t id = get_u32(p, 8);
  if (id >= kDriveGroups || blocks == 0) return win::ERROR_INVALID_PARAMETER;
  return with_state([&](DriverState& d, nlohmann::json&) {
    if (d.has("drive_groups", std::to_string(id))) return win::ERROR_ALREADY_EXISTS;
    d.section("drive_groups")[std::to_string(id)] = {{"blocks", blocks}, {"resets", 0}};
    return win::ERROR_SUCCESS;
  });
}

DWORD dg_destroy(Call& c) {
  const std::uint32_t id = get_u32(c.buffer + kPayload, 0);
  return with_state([&](DriverState& d, nlohmann::json&) {
    if (!d.has("drive_groups", std::to_string(id))) return win::ERROR_NOT_FOUND;
    // Drives are not listed under their group, so the group is read from each drive's key.
    for (auto it = d.section("virtual_drives").begin(); it != d.section("virtual_drives").end(); ++it)
      if (vd_group(it.key()) == id) return win::ERROR_BUSY;  // its virtual drives go first
    d.section("drive_groups").erase(std::to_string(id));
    return win::ERROR_SUCCESS;
  });
}

DWORD dg_reset(Call& c) {
  const std::uint32_t id = get_u32(c.buffer + kPayload, 0);
  return with_state([&](DriverState& d, nlohmann::json&) {
    if (!d.has("drive_groups", std::to_string(id))) return win::ERROR_NOT_FOUND;
    nlohmann::json& dg = d.section("drive_groups")[std::to_string(id)];
    dg["resets"] = dg.value("resets", 0) + 1;
    reset_group_queues(id);
    return win::ERROR_SUCCESS;
  });
}

DWORD vd_create(Call& c) {
  const std::uint8_t* vd = c.buffer + kPayload;
  const std::uint64_t offset = get_u64(vd, 0), count = get_u64(vd, 8);
  const std::uint32_t dg = get_u32(vd, 16), id = get_u32(vd, 20);
  const std::string nqn = get_text(vd, 68, 223);
  // The id must fit the low 16 bits of the key, or it would spill into the group number. A name of
  // 223 characters means the field has no terminating NUL, and is refused.
  if (dg >= kDriveGroups || id > 0xFFFF || count == 0 || nqn.empty() || nqn.size() == 223)
    return win::ERROR_INVALID_PARAMETER;
  const std::uint32_t key = dg << 16 | id;
  return with_state([&](DriverState& d, nlohmann::json& state) {
    if (!d.has("drive_groups", std::to_string(dg))) return win::ERROR_NOT_FOUND;
    if (d.has("virtual_drives", std::to_string(key))) return win::ERROR_ALREADY_EXISTS;
    const std::uint64_t blocks = d.section("drive_groups")[std::to_string(dg)].value("blocks", std::uint64_t{0});
    // Testing `offset` first keeps the subtraction from wrapping, and no sum is formed that could
    // overflow. With 1000 blocks, offset 900 and count 200, 200 exceeds the 100 left and the
    // request is refused.
    if (offset > blocks || count > blocks - offset) return win::ERROR_INVALID_PARAMETER;
    // The whole descriptor is kept so that vd_resume, which receives only a key and a flag, can
    // publish the drive again.
    d.section("virtual_drives")[std::to_string(key)] = {
        {"descriptor", hex(vd, kDescriptorSize)}, {"resumes", 0}, {"optimal", get_u32(vd, 24) != 0}};
    publish_virtual_drive(key, vd);
    machine::add_virtual_disk(state, disk_of(vd, key));
    return win::ERROR_SUCCESS;
  });
}

DWORD vd_destroy(Call& c) {
  const std::uint32_t key = get_u32(c.buffer + kPayload, 0);
  return with_state([&](DriverState& d, nlohmann::json& state) {
    if (!d.has("virtual_drives", std::to_string(key))) return win::ERROR_NOT_FOUND;
    d.section("virtual_drives").erase(std::to_string(key));
    withdraw_virtual_drive(key);
    machine::remove_virtual_disk(state, key);
    return win::ERROR_SUCCESS;
  });
}

DWORD vd_resume(Call& c) {
  const std::uint64_t value = get_u64(c.buffer + kPayload, 0);
  if (value >> 33) return win::ERROR_INVALID_PARAMETER;  // only bits 0-32 are defined
  // The low 32 bits are the drive's key and bit 32 is the new optimal flag: 0x100020005 names key
  // 131077 and sets optimal to true.
  const std::string key = std::to_string(static_cast<std::uint32_t>(value));
  return with_state([&](DriverState& d, nlohmann::json&) {
    if (!d.has("virtual_drives", key)) return win::ERROR_NOT_FOUND;
    nlohmann::json& vd = d.section("virtual_drives")[key];
    vd["resumes"] = vd.value("resumes", 0) + 1;
    vd["optimal"] = ((value >> 32) & 1) != 0;
    const std::vector<std::uint8_t> descriptor = unhex(vd.value("descriptor", std::string()));
    // Only a descriptor of full length is published; with any other, the resume is still counted
    // and succeeds.
    if (descriptor.size() == kDescriptorSize) publish_virtual_drive(static_cast<std::uint32_t>(value), descriptor.data());
    return win::ERROR_SUCCESS;
  });
}

}  // namespace kalvo::kdriver
