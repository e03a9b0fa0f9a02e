// The stdout log: rotated by size as the server log is, and the console
// sink's disk flushes: a burst of logged lines costs one, the next flush a
// second later makes the rest durable.
#include "service/stdout_log.h"

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "clock/clock.h"
#include "sysroot.h"

namespace kalvo {
namespace {

class StdoutLogTest : public kalvo::testing::SysrootTest {
 protected:
  void SetUp() override { std::filesystem::create_directories(host("")); }
  std::filesystem::path host(const std::string& name) { return sysroot_.c("Program Files/Morvane/logs/" + name); }
  static std::string path() { return "C:\\Program Files\\Morvane\\logs\\kalvo_server.stdout.log"; }
};

TEST_F(StdoutLogTest, RotatesBySizeAndKeepsTheNewestFiles) {
  StdoutLog log(path(), 100, 2);
  ASSERT_TRUE(log.open("banner\n"));
  const std::string line(30, 'a');
  for (int i = 0; i < 12; ++i) log.write(line + std::to_string(i % 10) + "\n");
  log.close();
  EXPECT_EQ(log.rotated_path(1), "C:\\Program Files\\Morvane\\logs\\kalvo_server.stdout.1.log");
  EXPECT_LE(std::filesystem::file_size(host("kalvo_server.stdout.log")), 100u);
  EXPECT_LE(std::filesystem::file_size(host("kalvo_server.stdout.1.log")), 100u);
  EXPECT_LE(std::filesystem::file_size(host("kalvo_server.stdout.2.log")), 100u);
  EXPECT_FALSE(std::filesystem::exists(host("kalvo_server.stdout.3.log"))) << "two older files kept";
  // The newest line is in the current file.
  EXPECT_NE(kalvo::testing::TempSysroot::read(host("kalvo_server.stdout.log")).find(line + "1\n"), std::string::npos);
}

TEST_F(StdoutLogTest, AFullFileIsRotatedAtOpen) {
  sysroot_.write(host("kalvo_server.stdout.log"), std::string(100, 'o'));
  StdoutLog log(path(), 100, 7);
  ASSERT_TRUE(log.open("banner\n"));
  log.close();
  EXPECT_EQ(kalvo::testing::TempSysroot::read(host("kalvo_server.stdout.log")), "banner\n");
  EXPECT_EQ(kalvo::testing::TempSysroot::read(host("kalvo_server.stdout.1.log")), std::string(100, 'o'));
}

TEST_F(StdoutLogTest, ABurstOfLinesCostsOneDiskFlush) {
  const double scale = platform::time_scale();
  platform::set_time_scale(0);
  auto log = std::make_shared<StdoutLog>(path());
  ASSERT_TRUE(log->open("banner\n"));
  auto sink = std::make_shared<StdHandleSink>(log, nullptr);
  spdlog::logger logger("stdout_log_test", sink);
  logger.flush_on(spdlog::level::info);
  for (int i = 0; i < 50; ++i) logger.warn("DeletePD: PD{} not in kalvo config", i);
  EXPECT_EQ(sink->syncs(), 1u);
  // Every line is in the file at once, flushed to the disk or not.
  const std::string text = kalvo::testing::TempSysroot::read(host("kalvo_server.stdout.log"));
  EXPECT_NE(text.find("PD49 not in kalvo config"), std::string::npos);
  // The periodic flush a second later puts the rest on the disk.
  platform::sleep_ms(1500);
  logger.flush();
  EXPECT_EQ(sink->syncs(), 2u);
  logger.flush();
  EXPECT_EQ(sink->syncs(), 2u) << "nothing new: no flush";
  platform::set_time_scale(scale);
}

}  // namespace
}  // namespace kalvo
