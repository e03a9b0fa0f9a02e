// The md configuration file /etc/kalvo/kalvo_md.conf (one MDConfig in the
// Protocol Buffers wire format), its advisory lock /var/lock/kalvo_md.lock,
// and the removal of an md drive group. The file is written by software
// outside this system; the tool reads it and removes drive groups from it.
#pragma once

#include <cstdint>
#include <string>

#include "kalvoapi/kalvoapi.pb.h"

namespace kalvoctl::mdutil {

inline constexpr const char* kMDConfigPath = "/etc/kalvo/kalvo_md.conf";
inline constexpr const char* kMDLockPath = "/var/lock/kalvo_md.lock";

// The configuration; an empty one when the file does not exist. Returns the
// empty text on success, else the read or parse error.
std::string LoadMDConfig(::kvapi::MDConfig& config);

// Replaces the file so that a failed write leaves the previous one whole:
// the bytes go to a temporary file in /etc/kalvo (made 0755 when missing),
// synced, renamed over the file (0644), then the folder is synced. Fields the
// tool does not interpret (part_table, md_part_map) are written back as
// loaded. Returns the empty text or the error.
std::string SaveMDConfig(const ::kvapi::MDConfig& config);

// The exclusive advisory lock that serialises md-mode commands between tool
// processes; Lock waits while another process holds it. Released by the
// destructor. Not copyable.
class MDLock {
 public:
  MDLock() = default;
  ~MDLock();
  MDLock(const MDLock&) = delete;
  MDLock& operator=(const MDLock&) = delete;

  // The empty text once held, else why the lock cannot be taken.
  std::string Lock();

 private:
  int fd_ = -1;
};

// Takes `lock` and loads `config` under it. The empty text on success, else
// what failed, for the administrator: "Failed to lock MD config: ..." or
// "Failed to load MD config: ..." followed by the cause.
std::string LockAndLoadMDConfig(MDLock& lock, ::kvapi::MDConfig& config);

// The outcome of DeleteDG: a status code of the tool and its message.
struct MDResult {
  std::uint32_t code = 0;
  std::string message;
  bool ok() const { return code == 0; }
};

// Removes the md drive group `id` and its member physical drives, under the
// md lock: 9 with the text of LockAndLoadMDConfig when the lock or the file fails,
// 5 "DG<id> not found", 2 with the text of a failed save.
MDResult DeleteDG(std::uint32_t id);

}  // namespace kalvoctl::mdutil
