/*
 * Gives a fuzz process one simulated machine under a temporary system root and turns inputs into
 * files there. init_fuzz_process must run first, since the path helpers dereference the root it
 * creates.
 */
#include "fuzz_support.h"

#include <cstdlib>
#include <fstream>
#include <memory>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "machine/machine.h"
#include "sysroot.h"

namespace kalvo::fuzzing {

namespace {

testing::TempSysroot* g_sysroot = nullptr;

}  // namespace

void init_fuzz_process(int nvme_controllers) {
  // The first call decides: a later one returns here, even with another nvme_controllers.
  if (g_sysroot) return;
  g_sysroot = new testing::TempSysroot;  // lives as long as the process
  std::atexit([] { delete g_sysroot; });
  machine::init_machine(machine::default_machine(nvme_controllers), true);
  auto quiet = std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
  quiet->set_level(spdlog::level::trace);
  spdlog::set_default_logger(quiet);
}

std::filesystem::path c_path(const std::string& relative) { return g_sysroot->c(relative); }

void write_c_file(const std::string& relative, const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path file = c_path(relative);
  std::filesystem::create_directories(file.parent_path());
  // Truncating keeps the tail of a longer earlier input out of a shorter one written to the same
  // path.
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                static_cast<std::streamsize>(size));
}

}  // namespace kalvo::fuzzing
