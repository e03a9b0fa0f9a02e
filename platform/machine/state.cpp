#include "machine/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "machine/change_word.h"
#include "machine/disks.h"
#include "machine/file_stamp.h"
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

// Throws MachineError unless `j` is a state the stand-ins can read.
void check_state(const nlohmann::json& j, const std::string& file) {
  if (!j.is_object()) throw MachineError(file, "", "expected an object");
  if (!j.contains("controllers")) return;
  const auto& c = j["controllers"];
  if (!c.is_object()) throw MachineError(file, "controllers", "expected an object");
  for (auto it = c.begin(); it != c.end(); ++it) {
    if (!it->is_object()) throw MachineError(file, "controllers." + it.key(), "expected an object");
    if (it->contains("driver")) {
      const auto& d = (*it)["driver"];
      if (!d.is_string() || (d != "inbox" && d != "kalvo"))
        throw MachineError(file, "controllers." + it.key() + ".driver", "expected inbox or kalvo");
    }
  }
}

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
  check_state(j, file.string());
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
  note_machine_change(dir);
}

// The version of one machine's state.json last parsed, with the file held open.
struct Snapshot {
  std::mutex mutex;
  fs::path dir;
  int fd = -1;
  FileStamp stamp;
  std::shared_ptr<const nlohmann::json> state;
};

// Never destroyed: the simulated controllers' threads read it until the
// process is gone, also while exit runs the destructors of statics.
Snapshot& snapshot() {
  static Snapshot* s = new Snapshot;
  return *s;
}

std::shared_ptr<const nlohmann::json> parse_open_file(int fd, off_t size) {
  std::string text(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  auto j = std::make_shared<nlohmann::json>(nlohmann::json::parse(text, nullptr, false));
  if (j->is_discarded() || !j->is_object()) return nullptr;
  return j;
}

// Under the machine lock: the state as stored now. The version last parsed
// (or last stored by this process) is copied instead of parsed again while
// the file is still that version.
nlohmann::json load_locked(const fs::path& dir) {
  Snapshot& s = snapshot();
  const fs::path file = dir / "state.json";
  {
    std::lock_guard lock(s.mutex);
    struct stat st {};
    if (s.dir == dir && s.fd >= 0 && s.state && ::stat(file.c_str(), &st) == 0 && FileStamp::of(st) == s.stamp) {
      nlohmann::json j = *s.state;
      check_state(j, file.string());
      return j;
    }
  }
  return load(dir);
}

// `j` as a parse of its own text gives it back: the parser reads every
// integer that is not negative as unsigned, and a number that is not finite
// is written as null.
void as_parsed(nlohmann::json& j) {
  if (j.is_structured()) {
    for (auto& item : j) as_parsed(item);
  } else if (j.is_number_integer() && !j.is_number_unsigned()) {
    const auto v = j.get<std::int64_t>();
    if (v >= 0) j = static_cast<std::uint64_t>(v);
  } else if (j.is_number_float() && !std::isfinite(j.get<double>())) {
    j = nullptr;
  }
}

// Under the machine lock, right after `j` was stored: it becomes the version
// the readers of this process see, without a parse of what was just written.
void remember_stored(const fs::path& dir, nlohmann::json j) {
  const fs::path file = dir / "state.json";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  as_parsed(j);
  Snapshot& s = snapshot();
  std::lock_guard lock(s.mutex);
  if (s.fd >= 0) ::close(s.fd);
  s.dir = dir;
  s.fd = fd;
  s.stamp = FileStamp::of(st);
  s.state = std::make_shared<const nlohmann::json>(std::move(j));
}

}  // namespace

std::shared_ptr<const nlohmann::json> current_state(const fs::path& dir) {
  Snapshot& s = snapshot();
  const fs::path file = dir / "state.json";
  std::lock_guard lock(s.mutex);
  struct stat st {};
  if (s.dir == dir && s.fd >= 0 && ::stat(file.c_str(), &st) == 0 && FileStamp::of(st) == s.stamp) return s.state;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  if (s.fd >= 0) ::close(s.fd);
  s.dir = dir;
  s.fd = fd;
  s.stamp = FileStamp::of(st);
  s.state = parse_open_file(fd, st.st_size);
  return s.state;
}

void update_state(const std::function<void(nlohmann::json&)>& change, const fs::path& dir) {
  bool queued = false;
  {
    MachineLock lock(dir, LOCK_EX);
    nlohmann::json j = load_locked(dir);
    const auto seq_before = j.value("notification_seq", std::uint64_t{0});
    change(j);
    store(dir, j);
    queued = j.value("notification_seq", std::uint64_t{0}) != seq_before;
    remember_stored(dir, std::move(j));
  }
  // Whoever receives notifications hears of new ones at once.
  if (queued) wake_notification_pump(dir);
}

nlohmann::json read_state(const fs::path& dir) {
  MachineLock lock(dir, LOCK_SH);
  return load(dir);
}

std::shared_ptr<const nlohmann::json> state_now(const fs::path& dir) {
  if (auto state = current_state(dir)) {
    // A version found sound stays so: only a new one is checked.
    static std::mutex mutex;
    static std::weak_ptr<const nlohmann::json> last_sound;
    std::lock_guard lock(mutex);
    if (last_sound.lock() != state) {
      check_state(*state, (dir / "state.json").string());
      last_sound = state;
    }
    return state;
  }
  return std::make_shared<const nlohmann::json>(read_state(dir));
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
