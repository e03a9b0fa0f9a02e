/*
 * Runs kalvo-sim, kalvoctl and kalvo_server as separate processes and turns their exit codes and
 * output into gtest failures. SetUp builds the machine and installs the programs; a start method
 * then sets port_ and pid_, which the kalvoctl calls, the readiness polls and kill_service rely
 * on, so those come after a start. Lookups of drives and groups go through ctl_json and pick
 * entries out of its Result array. A failed ASSERT in a helper leaves only that helper, so the
 * calling test carries on unless it checks for the failure itself.
 */
#include "e2e_harness.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "build_paths.h"
#include "kdriver/driver_state.h"
#include "machine/state.h"
#include "kalvoapi/kalvoapi.grpc.pb.h"

namespace kalvo::e2e {

namespace fs = std::filesystem;

int free_loopback_port() {
  // Below the ephemeral range (32768 and up), so that no outgoing connection
  // of a program running beside the test is handed the port between this
  // check and the service's bind; the start point is random, so tests
  // running at once rarely try the same port.
  constexpr int kFirst = 20000, kCount = 12000;
  std::random_device random;
  // The remainder is 0 to 11999, so the cast to int cannot overflow.
  const int start = static_cast<int>(random() % kCount);
  for (int i = 0; i < kCount; ++i) {
    // Wraps round inside 20000 to 31999: with start 11990 and i 15, 12005 % 12000 is 5 and the
    // port tried is 20005. Each port is therefore tried at most once.
    const int port = kFirst + (start + i) % kCount;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // A successful bind is the whole test. The socket is closed again at once, so the port is not
    // reserved and another process can still take it before the service does.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  // Port 0 tells the caller that none of the 12000 ports could be bound.
  return 0;
}

E2eTest::E2eTest(int nvme, std::string nvme_size) : nvme_(nvme), nvme_size_(std::move(nvme_size)) {}

// The order matters: the machine comes first, and the server's own install step runs the copy
// inside the system root, so the programs must be there by then. A failed ASSERT here makes gtest
// skip the test body.
void E2eTest::SetUp() {
  ASSERT_EQ(sim({"init", "--nvme", std::to_string(nvme_), "--size", nvme_size_}).status, 0);
  ASSERT_EQ(sim({"install-led-conf"}).status, 0);
  ASSERT_EQ(sim({"install-programs", "--from", testing::build_path("")}).status, 0);
  const ProgramResult install = testing::run_program({program("kalvo_server.exe"), "install"});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
}

// Only start_service sets running_, so a service started as a child of the test is not stopped
// here; its caller has to end it.
void E2eTest::TearDown() {
  if (running_) stop_service();
}

std::string E2eTest::program(const std::string& name) const {
  return sysroot_.c("Program Files/Morvane/bin/" + name).string();
}

std::string E2eTest::conf_path() const { return sysroot_.c("Program Files/Morvane/conf/kalvo.conf").string(); }

// The check is an EXPECT because the method returns a value: a failure marks the test, and the
// caller still gets the result to look at.
ProgramResult E2eTest::sim(const std::vector<std::string>& args, bool may_fail) {
  std::vector<std::string> argv{testing::build_path("tools/kalvo-sim/kalvo-sim")};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ProgramOptions options;
  options.env = {kTimeScale};
  ProgramResult r = testing::run_program(argv, options);
  if (!may_fail) {
    EXPECT_EQ(r.status, 0) << "kalvo-sim " << fmt::format("{}", fmt::join(args, " ")) << "\n" << r.out << r.err;
  }
  return r;
}

// A non-zero exit is accepted, so tests can examine commands that are meant to fail; only a
// timeout counts as a failure here. Use ctl_ok where success is required.
ProgramResult E2eTest::ctl(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{program("kalvoctl.exe")};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"--daemon-port", std::to_string(port_)});
  testing::ProgramOptions options;
  options.env = {kTimeScale};
  options.input = input;
  ProgramResult r = testing::run_program(argv, options);
  EXPECT_FALSE(r.timed_out) << "kalvoctl " << fmt::format("{}", fmt::join(args, " "));
  return r;
}

nlohmann::json E2eTest::ctl_json(const std::vector<std::string>& args) {
  std::vector<std::string> full = args;
  full.insert(full.end(), {"--format", "json"});
  const ProgramResult r = ctl(full);
  // The tool prints progress dots before the object unless -q.
  const std::size_t start = r.out.find_first_of("{[");
  // With exceptions switched off, malformed text gives a discarded value instead of a throw. For
  // the output "...{}" start is 3 and only "{}" is parsed.
  nlohmann::json parsed =
      start == std::string::npos ? nlohmann::json() : nlohmann::json::parse(r.out.substr(start), nullptr, false);
  EXPECT_FALSE(parsed.is_discarded() || parsed.is_null())
      << "kalvoctl " << fmt::format("{}", fmt::join(full, " ")) << " status " << r.status << "\n"
      << r.out << r.err;
  return parsed.is_discarded() ? nlohmann::json() : parsed;
}

bool E2eTest::service_ready() { return e2e::service_ready(port_); }

// One attempt, bounded to 2 s, so a polling loop can overrun its own limit by about that much. A
// call that succeeds while the service reports itself not ready still counts as not ready.
bool service_ready(int port) {
  auto stub = kvapi::KalvoAPI::NewStub(
      grpc::CreateChannel(fmt::format("127.0.0.1:{}", port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
  kvapi::ServiceStatusReply reply;
  return stub->ServiceStatus(&context, kvapi::ServiceStatusRequest(), &reply).ok() && reply.service_ready();
}

void E2eTest::start_service() {
  // The service binds its port exclusively: when a test running beside this
  // one took the same free port first, the start fails and is made again on
  // another.
  ProgramResult r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = free_loopback_port();
    // may_fail is set so that a lost race for the port does not fail the test; only the status of
    // the last attempt is asserted, after the loop.
    r = sim({"service", "start", "--", "-p", std::to_string(port_)}, true);
    if (r.status == 0) break;
  }
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Set before the wait for readiness, so that TearDown still stops a service that started but
  // never became ready.
  running_ = true;
  const std::size_t at = r.out.find("(pid ");
  // "(pid " is five characters long, so at + 5 is the first digit, and atoi stops at the first
  // non-digit: "(pid 4321)" gives 4321. Without that text pid_ is 0, which kill_service refuses.
  pid_ = at == std::string::npos ? 0 : std::atoi(r.out.c_str() + at + 5);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!service_ready()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the service never became ready";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int E2eTest::start_service_child() {
  const std::string path = program("kalvo_server.exe");
  port_ = free_loopback_port();
  const std::string port = std::to_string(port_);
  // The path and port strings are made before the fork. If exec fails, the child leaves through
  // _exit(127), which skips the exit handlers and buffered output it inherited from the test
  // process.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::putenv(const_cast<char*>(kTimeScale));
    ::setenv("KALVO_SCM_SERVICE", "KalvoServer", 1);
    ::execl(path.c_str(), path.c_str(), "-p", port.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = pid;
  // A timeout ends only wait_for, so the pid is still returned and the caller can end and reap the
  // process.
  wait_for("the service to become ready", [&] { return service_ready(); });
  return pid;
}

int E2eTest::start_debug_service() {
  const std::string path = program("kalvo_server.exe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::putenv(const_cast<char*>(kTimeScale));
    ::execl(path.c_str(), path.c_str(), "debug", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // No port is passed on the command line in this mode; port_ is set so that ctl and service_ready
  // address the debug port.
  port_ = 50056;
  pid_ = pid;
  wait_for("the debug-mode service to become ready", [&] { return service_ready(); });
  return pid;
}

void E2eTest::stop_service() {
  // Cleared before the attempt, so a stop that fails is not tried again by TearDown.
  running_ = false;
  const ProgramResult r = sim({"service", "stop"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The last report: stopped, and no error.
  const ProgramResult status = sim({"service", "status"});
  const std::string& text = status.out;
  // The search starts at the second-last character to step over the final newline. In "A\nSTOPPED
  // x\n", 12 characters long, it starts at 10, finds the newline at 1, and the line begins at 2.
  // Text of a single line gives npos and is taken from 0.
  const std::size_t last = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
  const std::string line = text.substr(last == std::string::npos ? 0 : last + 1);
  EXPECT_TRUE(line.starts_with("STOPPED ")) << text;
  // The spaces on both sides keep a longer key that ends in exit_code, or a longer value that
  // begins with 0, from matching.
  EXPECT_NE(line.find(" exit_code=0 "), std::string::npos) << text;
}

ProgramResult E2eTest::ctl_ok(const std::vector<std::string>& args) {
  ProgramResult r = ctl(args);
  EXPECT_EQ(r.status, 0) << "kalvoctl " << fmt::format("{}", fmt::join(args, " ")) << "\n" << r.out << r.err;
  return r;
}

std::vector<std::string> E2eTest::free_nvme_nqns() {
  std::vector<std::string> nqns;
  const nlohmann::json drives = ctl_json({"list", "nvme_drive"});
  for (const nlohmann::json& drive : drives["Result"]) nqns.push_back(drive["NQN"]);
  return nqns;
}

nlohmann::json E2eTest::all_lists() {
  nlohmann::json lists;
  for (const char* object : {"nvme_drive", "physical_drive", "drive_group", "virtual_drive"})
    lists[object] = ctl_json({"list", object})["Result"];
  return lists;
}

// If ctl_json returned null, indexing that temporary yields a null Result, the loop runs zero
// times, and the answer is null just as for an unknown id.
nlohmann::json E2eTest::pd(int id) {
  const nlohmann::json pds = ctl_json({"list", "pd"})["Result"];
  for (const nlohmann::json& p : pds)
    if (p["PdId"] == id) return p;
  return nlohmann::json();
}

nlohmann::json E2eTest::dg(int id) {
  const nlohmann::json dgs = ctl_json({"list", "dg"})["Result"];
  for (const nlohmann::json& g : dgs)
    if (g["DgId"] == id) return g;
  return nlohmann::json();
}

machine::NvmeController E2eTest::controller_of(int pd_id) {
  const nlohmann::json entry = pd(pd_id);
  // The drive's Guid field is what gets compared with the controller's NQN. value() throws on a
  // null entry, hence the is_object test for an unknown drive.
  const std::string nqn = entry.is_object() ? entry.value("Guid", std::string()) : std::string();
  for (const machine::NvmeController& c : machine::load_machine().nvme)
    if (machine::controller_nqn(c) == nqn) return c;
  ADD_FAILURE() << "no controller of PD" << pd_id << " (" << nqn << ")";
  return {};
}

int E2eTest::instance_of(int pd_id) {
  const std::string bdf = controller_of(pd_id).bdf;
  nlohmann::json state = machine::read_state();
  const auto instance = kdriver::DriverState(state).find_instance("nvme", bdf);
  EXPECT_TRUE(instance.has_value()) << "PD" << pd_id << " (" << bdf << ") has no instance";
  return instance ? static_cast<int>(*instance) : -1;
}

std::string E2eTest::disk_of_vd(int dg_id, int vd_id) {
  const nlohmann::json vds = ctl_json({"list", "vd"})["Result"];
  for (const nlohmann::json& v : vds)
    if (v["DgId"] == dg_id && v["VdId"] == vd_id) return disk_of(v["DevPath"]);
  ADD_FAILURE() << "no VD" << vd_id << " on DG" << dg_id << ": " << vds.dump();
  return {};
}

void E2eTest::create_pds(int n) {
  std::vector<std::string> args{"create", "pd", "-q"};
  const std::vector<std::string> nqns = free_nvme_nqns();
  // Must come before the insert below, where begin() + n would run past the end if fewer drives
  // were offered.
  ASSERT_GE(nqns.size(), static_cast<std::size_t>(n));
  args.insert(args.end(), nqns.begin(), nqns.begin() + n);
  ctl_ok(args);
}

// A list with no groups passes at once. A group that stays in a state other than OPTIMAL, not just
// one still at work, uses up the whole default limit and fails the test.
void E2eTest::wait_until_groups_settle() {
  wait_for("every drive group OPTIMAL", [&] {
    const nlohmann::json dgs = ctl_json({"list", "dg"});
    for (const nlohmann::json& dg : dgs["Result"])
      if (dg["State"] != "OPTIMAL") return false;
    return true;
  });
}

ProgramResult E2eTest::list_all_events(const std::vector<std::string>& more) {
  std::vector<std::string> args{"list", "event", "--start-time", "2000-01-01 00:00:00", "--end-time",
                                "2999-12-31 23:59:59"};
  args.insert(args.end(), more.begin(), more.end());
  return ctl_ok(args);
}

std::string E2eTest::disk_of(const std::string& device_path) {
  const std::size_t at = device_path.find("PHYSICALDRIVE");
  EXPECT_NE(at, std::string::npos) << device_path;
  // "PHYSICALDRIVE" has 13 characters, so the rest of the path is the disk number, kept as text:
  // found at 4, the name ends at 17 and a path ending in PHYSICALDRIVE12 gives "12".
  return at == std::string::npos ? std::string() : device_path.substr(at + 13);
}

// Starts kalvo-sim directly because sim() has no way to pass standard input, which carries the
// bytes to write.
void E2eTest::disk_write(const std::string& disk, std::uint64_t offset, const std::string& bytes) {
  testing::ProgramOptions options;
  options.env = {kTimeScale};
  options.input = bytes;
  const ProgramResult r =
      testing::run_program({testing::build_path("tools/kalvo-sim/kalvo-sim"), "disk-write", disk, std::to_string(offset)},
                           options);
  EXPECT_EQ(r.status, 0) << "disk-write " << disk << "\n" << r.out << r.err;
}

std::string E2eTest::disk_read(const std::string& disk, std::uint64_t offset, std::uint64_t length) {
  const ProgramResult r = sim({"disk-read", disk, std::to_string(offset), std::to_string(length)});
  return r.out;
}

void E2eTest::wait_for(const std::string& what, const std::function<bool()>& probe, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The probe runs before the deadline check, so a condition that already holds costs no sleep,
  // and one that comes true during the last sleep still passes.
  while (!probe()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waited " << limit.count() << " s for " << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void E2eTest::wait_while_moving(const std::string& what, const std::function<bool()>& probe,
                                const std::function<std::string()>& progress, std::chrono::seconds stalled,
                                std::chrono::seconds limit) {
  const auto start = std::chrono::steady_clock::now();
  auto moved_at = start;
  std::string last = progress();
  while (!probe()) {
    const auto now = std::chrono::steady_clock::now();
    // Any change of the text counts as movement, even backwards. With the defaults, a change at 50
    // s moves the stall deadline to 110 s and one at 100 s moves it to 160 s, while the overall
    // limit stays at 480 s.
    if (std::string seen = progress(); seen != last) {
      last = std::move(seen);
      moved_at = now;
    }
    ASSERT_LT(now, moved_at + stalled) << what << " made no progress for " << stalled.count() << " s (at " << last
                                       << ")";
    ASSERT_LT(now, start + limit) << "waited " << limit.count() << " s for " << what << " (at " << last << ")";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// The fault-table line kalvo-sim lists for a hang entry of `call` and `match`
// that has `count` counts left.
std::string hang_entry(const std::string& call, const std::string& match, int count) {
  // The text must equal the listing exactly, since wait_until_held searches for it as a substring;
  // a different layout would show up as a timeout.
  if (match.empty()) return fmt::format("{} hang error 0 count {}", call, count);
  return fmt::format("{} match \"{}\" hang error 0 count {}", call, match, count);
}

// A process that is gone or only waits to be reaped.
bool process_gone(int pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The program name stands in parentheses and may itself contain one, so the state letter is
  // looked for after the last: "4321 (name) Z 1" has " Z " there. A killed child stays listed as Z
  // until its parent reaps it, so that has to count as gone.
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || line.compare(close + 1, 3, " Z ") == 0 || line.compare(close + 1, 3, " X ") == 0;
}

}  // namespace

void E2eTest::hold_call(const std::string& call, const std::string& match) {
  sim({"fault", "add", call, "--match", match, "--mode", "hang", "--count", "2"});
}

void E2eTest::wait_until_held(const std::string& call, const std::string& match, std::chrono::seconds limit) {
  // hold_call adds the entry with two counts, so a remaining count of 1 shows that one call has
  // arrived. Pass the same call and match to both methods.
  const std::string held = hang_entry(call, match, 1);
  wait_for(call + " held", [&] { return sim({"fault", "list"}).out.find(held) != std::string::npos; }, limit);
}

void E2eTest::kill_service() {
  // kill() with 0 would signal the test's own process group, and with -1 every process it may
  // signal, so a pid that was not found must stop here.
  ASSERT_GT(pid_, 0) << "no service pid";
  ASSERT_EQ(::kill(pid_, SIGKILL), 0);
  // Keeps TearDown from asking for an orderly stop of a service that is already dead.
  running_ = false;
  wait_for("the killed service to end", [&] { return process_gone(pid_); });
}

}  // namespace kalvo::e2e
