// kalvo_server as a program: its command line, the service manager's view of
// it, and debug mode, each on a fresh simulated machine.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/process_globals.h"
#include "eventually.h"
#include "device/kernel_records.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "machine/state.h"
#include "service/kalvo_service.h"
#include "service/service_host.h"
#include "sysroot.h"
#include "win/event_log.h"
#include "win/service_control.h"

namespace kalvo {
namespace {

namespace fs = std::filesystem;
using kalvo::testing::eventually;
using kalvo::testing::TempSysroot;

struct ProgramRun {
  int status = -1;  // the process's exit status (8 bits), or -1
  std::string out;
};

class ServerProgramTest : public kalvo::testing::SysrootTest {
 protected:
  void SetUp() override {
    machine_ = machine::default_machine(2, 32ull << 20);
    customise(machine_);
    machine::init_machine(machine_, false);
    for (const char* dir : {"conf", "logs", "led_conf", "bin"}) fs::create_directories(morvane(dir));
    fs::create_symlink(KALVO_SERVER_BINARY, program());
  }
  virtual void customise(machine::Machine&) {}

  fs::path morvane(const std::string& rel) const { return sysroot_.c("Program Files/Morvane/" + rel); }
  fs::path program() const { return morvane("bin/kalvo_server.exe"); }
  std::string server_log() const { return TempSysroot::read(morvane("logs/kalvo_server.log")); }
  std::string stdout_log() const { return TempSysroot::read(morvane("logs/kalvo_server.stdout.log")); }

  // Runs the installed program with `args`, its standard output captured.
  ProgramRun run(const std::vector<std::string>& args) const {
    return run_program({program().string()}, args);
  }

  // A command line of kalvo-sim, run to its end; its output and status.
  ProgramRun sim(const std::vector<std::string>& args) const {
    std::vector<std::string> full{KALVO_SIM_BINARY};
    full.insert(full.end(), args.begin(), args.end());
    return run_program(full, {});
  }

  ProgramRun run_program(const std::vector<std::string>& argv_text, const std::vector<std::string>& args) const {
    int out[2];
    if (::pipe(out) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<std::string> all = argv_text;
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ProgramRun r;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof(buf))) > 0) r.out.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  machine::Machine machine_;
};

// A loopback port nobody listens on right now.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool health_serving(int port) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  // An empty HealthCheckRequest asks for the server as a whole.
  grpc::ByteBuffer request, response;
  grpc::Slice empty;
  request = grpc::ByteBuffer(&empty, 1);
  grpc::CompletionQueue cq;
  auto call = stub.PrepareUnaryCall(&ctx, "/grpc.health.v1.Health/Check", request, &cq);
  call->StartCall();
  grpc::Status status;
  call->Finish(&response, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  cq.Next(&tag, &ok);
  std::vector<grpc::Slice> slices;
  response.Dump(&slices);
  std::string bytes;
  for (auto& sl : slices) bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
  return status.ok() && bytes == std::string("\x08\x01", 2);  // status: SERVING
}

// A device event that took the service keeps it while it uses it: the
// teardown dropping the host's reference destroys nothing under the event.
TEST(CurrentServiceTest, AHolderKeepsTheServiceUntilItLetsGo) {
  TempSysroot sysroot;
  ProcessGlobals globals;
  auto service = std::make_shared<KalvoService>(nullptr, nullptr, 1);
  const std::weak_ptr<KalvoService> watch = service;
  set_current_service(service);
  std::shared_ptr<KalvoService> event = current_service();
  set_current_service(nullptr);
  service.reset();
  EXPECT_EQ(current_service(), nullptr) << "no new reader finds it";
  ASSERT_FALSE(watch.expired()) << "destroyed under the device event";
  EXPECT_FALSE(event->is_ready());
  event.reset();
  EXPECT_TRUE(watch.expired()) << "the last holder destroys it";
}

TEST_F(ServerProgramTest, VersionPrintsAloneOnStandardOutputAndOpensNoLog) {
  for (const char* flag : {"-V", "-v"}) {
    ProgramRun r = run({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1.2.4-57.g4b6c41d0.010_ad\n");
  }
  EXPECT_FALSE(std::filesystem::exists(morvane("logs/kalvo_server.stdout.log")));
  EXPECT_FALSE(std::filesystem::exists(morvane("logs/kalvo_server.log")));
  // Every other run leaves its banners.
  run({});
  const std::string banners = stdout_log();
  EXPECT_TRUE(banners.starts_with("========[")) << banners;
  EXPECT_NE(banners.find("========KalvoServer startup!========"), std::string::npos) << banners;
  EXPECT_NE(server_log().find("========KalvoServer startup!========"), std::string::npos);
}

// A user who may not write the log folder: -v still prints the version
// alone, which `kalvoctl version` shows as the service's version.
TEST_F(ServerProgramTest, VersionAloneWhenTheLogFolderCannotBeWritten) {
  machine::add_fault({"CreateFileA", "logs", "fail", win::ERROR_ACCESS_DENIED, -1, 0});
  ProgramRun r = run({"-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1.2.4-57.g4b6c41d0.010_ad\n");
}

// The logs are the service's: others may read them, never write them, even
// when the service starts under a umask that lets everyone write.
TEST_F(ServerProgramTest, LogFilesAreNotWritableByOthersWhateverTheUmask) {
  const mode_t umask = ::umask(0);
  run({});
  ::umask(umask);
  for (const char* log : {"logs/kalvo_server.log", "logs/kalvo_server.stdout.log"}) {
    SCOPED_TRACE(log);
    struct stat st {};
    ASSERT_EQ(::stat(morvane(log).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

TEST_F(ServerProgramTest, WithoutTheServiceManagerTheDispatcherFailsAndSaysSo) {
  ProgramRun r = run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(server_log().find("StartServiceCtrlDispatcher failed: 1063"), std::string::npos) << server_log();
  auto entries = win::read_application_log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].source, "KalvoServer");
  EXPECT_EQ(entries[0].event_id, 0xC0020001u);
  EXPECT_EQ(entries[0].strings, (std::vector<std::string>{"KalvoServer", "StartServiceCtrlDispatcher failed with 1063"}));
  EXPECT_EQ(run({"-p"}).status, 0) << "-p alone runs the dispatcher too";
}

TEST_F(ServerProgramTest, InstallRecordsTheQuotedProgramOnceAndUninstallRemovesIt) {
  EXPECT_EQ(run({"install"}).status, 0);
  win::ServiceRecord rec;
  ASSERT_TRUE(win::read_service_record("KalvoServer", &rec));
  EXPECT_EQ(rec.binary_path, "\"C:\\Program Files\\Morvane\\bin\\kalvo_server.exe\"");
  EXPECT_EQ(rec.start_type, win::SERVICE_DEMAND_START);
  EXPECT_NE(server_log().find("Service installed successfully"), std::string::npos);

  EXPECT_EQ(run({"INSTALL"}).status, 0) << "the verb ignores case; an existing service is not a failure";
  EXPECT_NE(server_log().find("CreateService failed: 1073"), std::string::npos);

  ProgramRun removed = run({"uninstall"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "Service deleted successfully\n");
  EXPECT_FALSE(win::read_service_record("KalvoServer", &rec));
  removed = run({"uninstall"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "OpenService failed (1060)\n");

  machine::add_fault({"OpenSCManagerW", "", "fail", win::ERROR_ACCESS_DENIED, -1, 0});
  const auto before = server_log().size();
  EXPECT_EQ(run({"install"}).status, 1) << "a real failure is no success";
  const std::string tail = server_log().substr(before);
  EXPECT_NE(tail.find("OpenSCManager failed: 5"), std::string::npos);
  EXPECT_EQ(tail.find("Kalvo service installed"), std::string::npos);
  ProgramRun failed = run({"uninstall"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "OpenSCManager failed (5)\n");
}

class NoDriverTest : public ServerProgramTest {
  void customise(machine::Machine& m) override { m.kdriver.interfaces.clear(); }
};

TEST_F(NoDriverTest, DebugWithoutTheKernelDriverExitsMinus19) {
  EXPECT_EQ(run({"debug"}).status, 237);
  EXPECT_NE(server_log().find("Failed to open kalvo kernel interface"), std::string::npos);
}

// Files an earlier run left open to everyone get their access at the start,
// before anything else can fail: the configuration and the event store with
// every copy and journal beside them only the service's, the logs and the
// other settings only the service's to write.
TEST_F(NoDriverTest, TheStartGivesTheFilesLeftBeforeTheirAccess) {
  const std::pair<const char*, mode_t> files[] = {
      {"conf/kalvo.conf", 0600},          {"conf/kalvo.conf.v2", 0600},       {"conf/event.db", 0600},
      {"conf/event.db-journal", 0600},    {"conf/kalvoserver.conf", 0644},    {"logs/kalvo_server.log", 0644},
      {"logs/kalvo_server.1.log", 0644}, {"logs/kalvo_server.stdout.log", 0644}, {"led_conf/vendor.yaml", 0644},
  };
  for (const auto& [file, mode] : files) {
    sysroot_.write(morvane(file), "left by an earlier run");
    ASSERT_EQ(::chmod(morvane(file).c_str(), 0666), 0);
  }
  EXPECT_EQ(run({"debug"}).status, 237);
  for (const auto& [file, mode] : files) {
    SCOPED_TRACE(file);
    struct stat st {};
    ASSERT_EQ(::stat(morvane(file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
  }
}

TEST_F(ServerProgramTest, DebugWithAnUnreadableConfigurationExitsMinus9) {
  sysroot_.write(morvane("conf/kalvo.conf"), "this is no configuration");
  EXPECT_EQ(run({"debug"}).status, 247);
  EXPECT_NE(server_log().find("Failed to initialize kalvo config"), std::string::npos) << server_log();
}

TEST_F(ServerProgramTest, UnderTheServiceManagerItReportsRunsTheApiAndStopsInOrder) {
  ASSERT_EQ(run({"install"}).status, 0);
  const int port = free_port();
  ProgramRun started = sim({"service", "start", "--", "-p", std::to_string(port)});
  ASSERT_EQ(started.status, 0) << started.out << server_log();
  EXPECT_TRUE(health_serving(port)) << "the API answers on the port -p named";
  ProgramRun stopped = sim({"service", "stop"});
  ASSERT_EQ(stopped.status, 0) << stopped.out;

  auto reports = win::read_status_reports("KalvoServer");
  struct Want {
    win::DWORD state, check_point, wait_hint, controls;
  };
  const Want want[] = {{win::SERVICE_START_PENDING, 1, 120000, 0x141},
                       {win::SERVICE_RUNNING, 0, 0, 0x141},
                       {win::SERVICE_STOP_PENDING, 2, 120000, 0x141},
                       {win::SERVICE_STOPPED, 0, 0, 0}};
  ASSERT_EQ(reports.size(), 4u) << sim({"service", "status"}).out;
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(reports[i].status.dwCurrentState, want[i].state) << i;
    EXPECT_EQ(reports[i].status.dwCheckPoint, want[i].check_point) << i;
    EXPECT_EQ(reports[i].status.dwWaitHint, want[i].wait_hint) << i;
    EXPECT_EQ(reports[i].status.dwControlsAccepted, want[i].controls) << i;
    EXPECT_EQ(reports[i].status.dwWin32ExitCode, 0u) << i;
  }
  win::ServiceRecord rec;
  ASSERT_TRUE(win::read_service_record("KalvoServer", &rec));
  EXPECT_EQ(rec.preshutdown_timeout_ms, 120000u);
  const std::string log = server_log();
  EXPECT_NE(log.find("Server listening on 127.0.0.1:" + std::to_string(port)), std::string::npos);
  EXPECT_NE(log.find("gpu thread: exited"), std::string::npos);
  EXPECT_LT(log.find("Shutting down..."), log.find("gpu thread: exited"));
}

TEST_F(ServerProgramTest, ATakenPortStopsTheServiceWithoutEverRunning) {
  ASSERT_EQ(run({"install"}).status, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ::listen(fd, 1);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  for (const std::string& p : {std::to_string(port), std::string("70000"), std::string("99999999999")}) {
    ProgramRun started = sim({"service", "start", "--", "-p", p});
    EXPECT_EQ(started.status, 1) << p << started.out;
    auto reports = win::read_status_reports("KalvoServer");
    ASSERT_FALSE(reports.empty()) << p;
    EXPECT_EQ(reports.back().status.dwCurrentState, win::SERVICE_STOPPED) << p;
    EXPECT_NE(reports.back().status.dwWin32ExitCode, 0u) << p;
    for (const auto& r : reports) EXPECT_NE(r.status.dwCurrentState, win::SERVICE_RUNNING) << p;
  }
  ::close(fd);
}

// Another server that listens with SO_REUSEPORT, as gRPC servers do by
// default, must not get a second listener beside it: the start fails.
TEST_F(ServerProgramTest, APortSharedForReuseIsStillTaken) {
  ASSERT_EQ(run({"install"}).status, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ::listen(fd, 1);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ProgramRun started = sim({"service", "start", "--", "-p", std::to_string(port)});
  EXPECT_EQ(started.status, 1) << started.out << server_log();
  auto reports = win::read_status_reports("KalvoServer");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().status.dwCurrentState, win::SERVICE_STOPPED);
  for (const auto& r : reports) EXPECT_NE(r.status.dwCurrentState, win::SERVICE_RUNNING);
  EXPECT_NE(server_log().find("Failed to start server on 127.0.0.1:" + std::to_string(port)), std::string::npos);
  ::close(fd);
  if (started.status == 0) sim({"service", "stop"});
}

// Without device notifications the service cannot follow its drives: it
// stops with ERROR_INVALID_HANDLE (6) and never runs, whichever of the two
// registrations fails.
TEST_F(ServerProgramTest, ANotificationRegistrationFaultStopsTheServiceWithSix) {
  ASSERT_EQ(run({"install"}).status, 0);
  std::size_t runs = 0;
  for (const char* which : {"interface", "handle"}) {
    machine::add_fault({"RegisterDeviceNotificationW", which, "fail", 87, 1, 0});
    ProgramRun started = sim({"service", "start", "--", "-p", std::to_string(free_port())});
    EXPECT_EQ(started.status, 1) << which << started.out;
    auto reports = win::read_status_reports("KalvoServer");
    ASSERT_FALSE(reports.empty()) << which;
    EXPECT_EQ(reports.back().status.dwCurrentState, win::SERVICE_STOPPED) << which;
    EXPECT_EQ(reports.back().status.dwWin32ExitCode, 6u) << which;
    for (const auto& r : reports) EXPECT_NE(r.status.dwCurrentState, win::SERVICE_RUNNING) << which;
    const std::string log = server_log();
    std::size_t lines = 0;
    for (auto at = log.find("Failed to register device interface notify"); at != std::string::npos;
         at = log.find("Failed to register device interface notify", at + 1))
      ++lines;
    EXPECT_EQ(lines, ++runs) << which << log;
  }
}

// A stop that arrives while the start is held up in a slow driver request is
// honoured once that step returns: the service never reports RUNNING, takes
// down what the start made and reports STOPPED.
TEST_F(ServerProgramTest, AStopDuringASlowStartIsHonouredWithoutRunning) {
  ASSERT_EQ(run({"install"}).status, 0);
  // The driver holds the start's DMA-pool request until the stop has been
  // taken, whatever the machine's load.
  machine::add_fault({fmt::format("DeviceIoControl:0x{:05X}", IOCTL_GET_DMA_POOL), "", "hang", 0, -1, 0});
  ProgramRun started;
  std::thread start([&] { started = sim({"service", "start", "--", "-p", std::to_string(free_port())}); });
  ASSERT_TRUE(eventually([&] { return server_log().find("Kalvo Server starting") != std::string::npos; },
                         std::chrono::seconds(60)));
  ProgramRun stopped;
  std::thread stop([&] { stopped = sim({"service", "stop"}); });
  // The control handler has the stop (it waits for the start to let go of
  // the service before it reports STOP_PENDING).
  const bool stop_taken =
      eventually([&] { return server_log().find("Service control: 1") != std::string::npos; }, std::chrono::seconds(60));
  machine::clear_faults();
  stop.join();
  start.join();
  ASSERT_TRUE(stop_taken) << server_log();
  EXPECT_EQ(stopped.status, 0) << stopped.out << server_log();
  EXPECT_EQ(started.status, 1) << started.out;

  auto reports = win::read_status_reports("KalvoServer");
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front().status.dwCurrentState, win::SERVICE_START_PENDING);
  EXPECT_EQ(reports.back().status.dwCurrentState, win::SERVICE_STOPPED);
  EXPECT_EQ(reports.back().status.dwWin32ExitCode, 0u);
  bool stop_pending = false;
  for (const auto& r : reports) {
    EXPECT_NE(r.status.dwCurrentState, win::SERVICE_RUNNING);
    stop_pending = stop_pending || r.status.dwCurrentState == win::SERVICE_STOP_PENDING;
  }
  EXPECT_TRUE(stop_pending);
  const std::string log = server_log();
  EXPECT_NE(log.find("gpu thread: exited"), std::string::npos) << log;
  EXPECT_LT(log.find("Shutting down..."), log.find("gpu thread: exited"));
}

TEST_F(ServerProgramTest, DebugStopsInOrderOnCtrlC) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::string path = program().string();
    char arg[] = "debug";
    char* argv[] = {path.data(), arg, nullptr};
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(out[1]);
  // Ctrl+C once the API listens (the 50056 debug port is shared: the line is the sign).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server_log().find("Server listening on") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  ASSERT_TRUE(WIFEXITED(status)) << server_log();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = server_log();
  EXPECT_NE(log.find("Shutting down..."), std::string::npos) << log;
  EXPECT_NE(log.find("gpu thread: exited"), std::string::npos);
  EXPECT_TRUE(win::read_status_reports("KalvoServer").empty()) << "console mode reports nothing";
}

// kalvo-sim --wait returns once the running service has acted on what it
// queued: here a driver event for a controller on the product driver that is
// no configured drive, which the service hands back to the inbox driver.
// Without a service to handle it the wait gives up and says so.
TEST_F(ServerProgramTest, SimWaitReturnsOnceTheRunningServiceHandledTheNotification) {
  ASSERT_EQ(run({"install"}).status, 0);
  const int port = free_port();
  ProgramRun started = sim({"service", "start", "--", "-p", std::to_string(port)});
  ASSERT_EQ(started.status, 0) << started.out << server_log();
  const std::string bdf = machine_.nvme[0].bdf;
  const std::string nqn = machine::controller_nqn(machine_.nvme[0]);
  machine::update_state([&](nlohmann::json& s) { s["controllers"][bdf]["driver"] = "kalvo"; });

  ProgramRun waited = sim({"driver-event", "0", nqn, "--wait", "30"});
  EXPECT_EQ(waited.status, 0) << waited.out << server_log();
  EXPECT_NE(waited.out.find("handled by the service"), std::string::npos) << waited.out;
  EXPECT_EQ(machine::read_state()["controllers"][bdf]["driver"], "inbox") << "handled before the wait returned";

  ASSERT_EQ(sim({"service", "stop"}).status, 0);
  ProgramRun unheard = sim({"driver-event", "0", nqn, "--wait", "0.2"});
  EXPECT_EQ(unheard.status, 1) << unheard.out;
  EXPECT_NE(unheard.out.find("the service did not handle notification"), std::string::npos) << unheard.out;
}

}  // namespace
}  // namespace kalvo
