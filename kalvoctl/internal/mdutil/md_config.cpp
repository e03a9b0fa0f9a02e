/*
 * Reads, rewrites and locks the md configuration, and removes one drive group from it. DeleteDG
 * shows the order a change needs: take the lock, load, edit the message in memory, save, with the
 * MDLock alive until the function returns, so a process that honours the lock cannot change the
 * file between the read and the write. The load and save functions take no lock themselves. Errors
 * travel as text, and the empty text means success.
 */
#include "internal/mdutil/md_config.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "linuxfs/linuxfs.h"

namespace kalvoctl::mdutil {

namespace lfs = kalvo::linuxfs;

std::string LoadMDConfig(::kvapi::MDConfig& config) {
  config.Clear();
  std::string bytes;
  if (std::error_code e = lfs::read_file(kMDConfigPath, bytes)) {
    // No file counts as an empty configuration, so DeleteDG then answers 5 and not 9.
    if (e == std::errc::no_such_file_or_directory) return "";
    return std::string("open ") + kMDConfigPath + ": " + e.message();
  }
  if (!config.ParseFromString(bytes)) {
    // A failed parse can leave the fields read so far in the message.
    config.Clear();
    return std::string("parse ") + kMDConfigPath + ": not an md configuration";
  }
  return "";
}

std::string SaveMDConfig(const ::kvapi::MDConfig& config) {
  std::string bytes;
  if (!config.SerializeToString(&bytes)) return "cannot encode the md configuration";
  if (std::error_code e = lfs::make_dirs("/etc/kalvo", 0755)) return "mkdir /etc/kalvo: " + e.message();
  if (std::error_code e = lfs::replace_file(kMDConfigPath, bytes, 0644))
    return std::string("write ") + kMDConfigPath + ": " + e.message();
  return "";
}

MDLock::~MDLock() {
  lfs::close_file(fd_);  // closing the descriptor releases the lock
}

std::string MDLock::Lock() {
  // A second call keeps the descriptor already held; another open would overwrite and leak it.
  if (fd_ >= 0) return "";
  std::error_code error;
  const int fd = lfs::open_file(kMDLockPath, O_RDWR | O_CREAT, 0644, error);
  if (fd < 0) return std::string("open ") + kMDLockPath + ": " + error.message();
  if (std::error_code e = lfs::lock_file(fd)) {
    lfs::close_file(fd);
    return std::string("lock ") + kMDLockPath + ": " + e.message();
  }
  // Set only after the lock is taken, so fd_ >= 0 means held.
  fd_ = fd;
  return "";
}

std::string LockAndLoadMDConfig(MDLock& lock, ::kvapi::MDConfig& config) {
  if (std::string error = lock.Lock(); !error.empty()) return "Failed to lock MD config: " + error;
  if (std::string error = LoadMDConfig(config); !error.empty()) return "Failed to load MD config: " + error;
  return "";
}

MDResult DeleteDG(std::uint32_t id) {
  MDLock lock;
  ::kvapi::MDConfig config;
  if (std::string error = LockAndLoadMDConfig(lock, config); !error.empty()) return {9, error};
  auto dg = config.dg_map().find(id);
  if (dg == config.dg_map().end()) return {5, "DG" + std::to_string(id) + " not found"};
  // Members go first: dg points into the entry that the erase below destroys.
  for (const auto& [pd_id, nqn] : dg->second.pds()) config.mutable_pd_map()->erase(static_cast<std::uint32_t>(pd_id));
  config.mutable_dg_map()->erase(id);
  std::string error = SaveMDConfig(config);
  if (!error.empty()) return {2, error};
  return {};
}

}  // namespace kalvoctl::mdutil
