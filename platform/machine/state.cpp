#include "machine/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "machine/disks.h"
#include "machine/notifications.h"

namespace kalvo::machine {

namespace fs = std::filesystem;

namespace {

// flock on <dir>/state.lock for the life of the object.
class MachineLock {
 public:
  MachineLock(const fs::path& dir, int how) {
    fs::create_directories(dir);
    fd_ = ::open((dir / "state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw MachineError((dir / "state.lock").string(), "", "cannot open the lock file");
    while (::flock(fd_, how) != 0) {
      if (errno != EINTR) throw MachineError((dir / "state.lock").string(), "", "cannot lock");
    }
  }
  ~MachineLock() { ::close(fd_); }
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  int fd_ = -1;
};

nlohmann::json load(const fs::path& dir) {
  const fs::path file = dir / "state.json";
  std::ifstream in(file);
  if (!in) return nlohmann::json::object();
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::parse_error& e) {
    throw MachineError(file.string(), "", std::string("not JSON: ") + e.what());
  }
  if (!j.is_object()) throw MachineError(file.string(), "", "expected an object");
  if (j.contains("controllers")) {
    const auto& c = j["controllers"];
    if (!c.is_object()) throw MachineError(file.string(), "controllers", "expected an object");
    for (auto it = c.begin(); it != c.end(); ++it) {
      if (!it->is_object()) throw MachineError(file.string(), "controllers." + it.key(), "expected an object");
      if (it->contains("driver")) {
        const auto& d = (*it)["driver"];
        if (!d.is_string() || (d != "inbox" && d != "kalvo"))
          throw MachineError(file.string(), "controllers." + it.key() + ".driver", "expected inbox or kalvo");
      }
    }
  }
  return j;
}

void store(const fs::path& dir, const nlohmann::json& j) {
  const fs::path tmp = dir / "state.json.tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump(2) << "\n";
    out.flush();
    if (!out) throw MachineError((dir / "state.json").string(), "", "cannot write");
  }
  fs::rename(tmp, dir / "state.json");
}

}  // namespace

void update_state(const std::function<void(nlohmann::json&)>& change, const fs::path& dir) {
  bool queued = false;
  {
    MachineLock lock(dir, LOCK_EX);
    nlohmann::json j = load(dir);
    const auto seq_before = j.value("notification_seq", std::uint64_t{0});
    change(j);
    store(dir, j);
    queued = j.value("notification_seq", std::uint64_t{0}) != seq_before;
  }
  // Whoever receives notifications hears of new ones at once.
  if (queued) wake_notification_pump(dir);
}

nlohmann::json read_state(const fs::path& dir) {
  MachineLock lock(dir, LOCK_SH);
  return load(dir);
}

void with_machine_lock(const std::function<void()>& fn, const fs::path& dir) {
  MachineLock lock(dir, LOCK_EX);
  fn();
}

nlohmann::json initial_state(const Machine& m) {
  nlohmann::json j = nlohmann::json::object();
  j["controllers"] = nlohmann::json::object();
  for (const auto& c : m.nvme) j["controllers"][c.bdf] = {{"driver", c.driver}, {"present", true}};
  j["scsi"] = nlohmann::json::object();
  for (const auto& d : m.scsi) j["scsi"][d.id] = {{"present", true}};
  // Disk numbers as Windows gives them at boot: the system disk first, then
  // the other SCSI disks, then the namespaces of controllers on the inbox driver.
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& d : m.scsi)
      if (d.system == (pass == 0)) assign_disk_number(j, "scsi:" + d.id);
  for (const auto& c : m.nvme)
    if (c.driver == "inbox")
      for (const auto& ns : c.namespaces) assign_disk_number(j, fmt::format("nvme:{}/{}", c.bdf, ns.nsid));
  return j;
}

}  // namespace kalvo::machine
