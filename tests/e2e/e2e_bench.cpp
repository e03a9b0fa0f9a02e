// What an administrator feels of the real programs on a full simulated
// machine (32 NVMe drives, 32 physical drives, 4 drive groups, 32 virtual
// drives), at the machine's real pace (no sped-up clock). Each figure that
// depends on the host's pace stands beside a yardstick timed in the same run,
// alternating with it, and their ratio:
//   list_pd_round_trip  median_ms of a whole `kalvoctl list pd --format json` process;
//                       connect_only_ms of kalvo_connect_probe, a bare gRPC client
//                       process that only connects; ratio
//   physical_drive_list median_ms of one PhysicalDriveList call on an open channel;
//                       ping_ms of one Ping on the same channel; ratio
//   start_to_ready      beyond_pauses_ms: service spawn to ServiceStatus ready,
//                       less the start's own one-second pause; beside it, in
//                       the same run, no_groups_ms: the same start while the
//                       32 physical drives were stored without any group (the
//                       yardstick, measured before the groups are made), and
//                       to_no_groups: the first over the second
//   idle_cpu            cpu_percent of one core the idle service uses over 10 s
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "build_paths.h"
#include "e2e_harness.h"
#include "kalvoapi/kalvoapi.grpc.pb.h"
#include "program_run.h"
#include "sysroot.h"

namespace kalvo::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using testing::ProgramResult;

// The pause the service's start makes on purpose (after the LED set-up).
constexpr double kStartPausesMs = 1000.0;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0.0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One machine for the whole run, built once, with the service running.
class BenchMachine {
 public:
  BenchMachine() {
    sim({"init", "--nvme", "32", "--size", "128M"});
    sim({"install-led-conf"});
    sim({"install-programs", "--from", testing::build_path("")});
    check(testing::run_program({bin("kalvo_server.exe"), "install"}), "kalvo_server install");
    start();
    create_pds();
    for (int i = 0; i < kStarts; ++i) no_groups_beyond_.push_back(restart() - kStartPausesMs);
    build();
  }
  ~BenchMachine() { sim({"service", "stop"}); }
  BenchMachine(const BenchMachine&) = delete;
  BenchMachine& operator=(const BenchMachine&) = delete;

  ProgramResult ctl(std::vector<std::string> args) {
    args.insert(args.begin(), bin("kalvoctl.exe"));
    args.insert(args.end(), {"--daemon-port", std::to_string(port_)});
    return testing::run_program(args);
  }

  // The yardstick process: connects to the service and ends.
  ProgramResult connect_only() {
    return testing::run_program({testing::build_path("tests/e2e/kalvo_connect_probe"), std::to_string(port_)});
  }

  // A client of the service on a channel of its own, connected.
  std::unique_ptr<kvapi::KalvoAPI::Stub> client() {
    auto channel = grpc::CreateChannel(fmt::format("127.0.0.1:{}", port_), grpc::InsecureChannelCredentials());
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10)))
      throw std::runtime_error("no channel to the service");
    return kvapi::KalvoAPI::NewStub(channel);
  }

  // Starts the service and returns once it is ready; the time that took in ms.
  double start() {
    port_ = free_loopback_port();
    const Clock::time_point spawn = Clock::now();
    const ProgramResult r = sim({"service", "start", "--", "-p", std::to_string(port_)});
    const std::size_t at = r.out.find("(pid ");
    pid_ = at == std::string::npos ? 0 : std::atoi(r.out.c_str() + at + 5);
    while (!service_ready(port_)) {
      if (ms_since(spawn) > 120'000) throw std::runtime_error("the service never became ready");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ms_since(spawn);
  }
  void stop() { sim({"service", "stop"}); }
  double restart() {
    stop();
    return start();
  }

  // Starts measured before any group was made.
  static constexpr int kStarts = 3;
  const std::vector<double>& no_groups_beyond() const { return no_groups_beyond_; }

  // User and system CPU time the service process used so far, in seconds.
  double cpu_seconds() const {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid_));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) throw std::runtime_error("the service process is gone");
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 14 and 15: utime, stime
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  std::string bin(const std::string& name) const {
    return sysroot_.c("Program Files/Morvane/bin/" + name).string();
  }
  ProgramResult sim(std::vector<std::string> args) {
    args.insert(args.begin(), testing::build_path("tools/kalvo-sim/kalvo-sim"));
    ProgramResult r = testing::run_program(args);
    check(r, fmt::format("kalvo-sim {}", fmt::join(args, " ")));
    return r;
  }
  static void check(const ProgramResult& r, const std::string& what) {
    if (r.status != 0) throw std::runtime_error(fmt::format("{} failed ({}): {}{}", what, r.status, r.out, r.err));
  }

  // 32 physical drives.
  void create_pds() {
    const ProgramResult nd = ctl({"list", "nd", "--format", "json"});
    std::vector<std::string> create{"create", "pd", "-q"};
    const nlohmann::json drives = nlohmann::json::parse(nd.out);
    for (const auto& drive : drives["Result"]) create.push_back(drive["NQN"]);
    check(ctl(create), "create pd");
  }

  // Four groups of eight (no initialisation to wait for), eight virtual
  // drives on each.
  void build() {
    const char* modes[] = {"RAID0", "RAID10", "RAID5", "RAID6"};
    for (int dg = 0; dg < 4; ++dg) {
      check(ctl({"create", "dg", modes[dg], fmt::format("{}-{}", 8 * dg, 8 * dg + 7), "-f", "-q"}), "create dg");
      for (int vd = 0; vd < 8; ++vd) check(ctl({"create", "vd", std::to_string(dg), "8MB", "-f"}), "create vd");
    }
  }

  testing::TempSysroot sysroot_;
  std::vector<double> no_groups_beyond_;
  int port_ = 0;
  int pid_ = 0;
};

BenchMachine& machine() {
  static BenchMachine m;
  return m;
}

// The milliseconds `work` takes.
template <class Work>
double timed_ms(Work&& work) {
  const Clock::time_point start = Clock::now();
  work();
  return ms_since(start);
}

// The medians of a measured figure and of its yardstick, timed in turn, and
// their ratio, as the benchmark's counters.
void report(benchmark::State& state, const char* figure, const std::vector<double>& ms, const char* yardstick,
            const std::vector<double>& yardstick_ms) {
  const double measured = median(ms), reference = median(yardstick_ms);
  state.counters[figure] = measured;
  state.counters[yardstick] = reference;
  state.counters["ratio"] = reference > 0 ? measured / reference : 0.0;
}

void list_pd_round_trip(benchmark::State& state) {
  BenchMachine& m = machine();
  std::vector<double> ms, connect_ms;
  for (auto _ : state) {
    ProgramResult r, probe;
    ms.push_back(timed_ms([&] { r = m.ctl({"list", "pd", "--format", "json"}); }));
    connect_ms.push_back(timed_ms([&] { probe = m.connect_only(); }));
    if (r.status != 0) state.SkipWithError("list pd failed");
    if (probe.status != 0) state.SkipWithError("the yardstick did not connect");
    state.SetIterationTime(ms.back() / 1000.0);
  }
  report(state, "median_ms", ms, "connect_only_ms", connect_ms);
}
BENCHMARK(list_pd_round_trip)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

void physical_drive_list(benchmark::State& state) {
  const std::unique_ptr<kvapi::KalvoAPI::Stub> stub = machine().client();
  auto call = [](auto&& method) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return method(context);
  };
  kvapi::PhysicalDriveListRequest every;  // as `kalvoctl list pd` asks
  every.set_dg_id(-1);
  every.set_all(true);
  std::vector<double> ms, ping_ms;
  for (auto _ : state) {
    grpc::Status listed, pinged;
    kvapi::PhysicalDriveListReply list;
    kvapi::PingReply ping;
    ms.push_back(timed_ms([&] {
      listed = call([&](grpc::ClientContext& c) { return stub->PhysicalDriveList(&c, every, &list); });
    }));
    ping_ms.push_back(timed_ms([&] { pinged = call([&](grpc::ClientContext& c) { return stub->Ping(&c, {}, &ping); }); }));
    if (!listed.ok() || list.physical_drives_size() != 32) {
      state.SkipWithError(fmt::format("PhysicalDriveList: {} ({} drives)", listed.error_message(),
                                      list.physical_drives_size()).c_str());
    }
    if (!pinged.ok()) state.SkipWithError("Ping failed");
    state.SetIterationTime(ms.back() / 1000.0);
  }
  report(state, "median_ms", ms, "ping_ms", ping_ms);
}
BENCHMARK(physical_drive_list)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void start_to_ready(benchmark::State& state) {
  BenchMachine& m = machine();
  std::vector<double> beyond;
  for (auto _ : state) {
    state.PauseTiming();
    m.stop();
    state.ResumeTiming();
    const double ms = m.start();
    beyond.push_back(ms - kStartPausesMs);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["beyond_pauses_ms"] = median(beyond);
  state.counters["no_groups_ms"] = median(m.no_groups_beyond());
  state.counters["to_no_groups"] = median(beyond) / median(m.no_groups_beyond());
}
BENCHMARK(start_to_ready)->UseManualTime()->Iterations(BenchMachine::kStarts)->Unit(benchmark::kMillisecond);

void idle_cpu(benchmark::State& state) {
  BenchMachine& m = machine();
  double percent = 0;
  for (auto _ : state) {
    const double before = m.cpu_seconds();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));  // the measured idle span itself
    const double seconds = ms_since(start) / 1000.0;
    percent = (m.cpu_seconds() - before) / seconds * 100.0;
  }
  state.counters["cpu_percent"] = percent;
}
BENCHMARK(idle_cpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kalvo::e2e
