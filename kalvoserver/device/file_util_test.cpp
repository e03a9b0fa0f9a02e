/*
 * Runs the file helpers on real files below a temporary system root and compares the results with
 * what the host file system then holds. Each test names a file twice: as a Windows path for the
 * helper, and as a host path for preparing or inspecting it. Failures come from missing files and
 * folders, from a file too short for the range, or from an injected write error. Results, log
 * lines, remaining files and open handles are all checked, since callers depend on more than the
 * return value.
 */
#include "device/file_util.h"

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "sysroot.h"
#include "win/handles.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using kalvo::testing::SysrootTest;
using kalvo::testing::TempSysroot;

class FileUtilTest : public SysrootTest {
 protected:
  // Creates the data folder itself, since the helpers do not create folders and a write into a
  // missing one fails with -3.
  void SetUp() override { std::filesystem::create_directories(host("")); }
  std::string path(const std::string& rel) const { return "C:\\data\\" + rel; }
  // Must name the same place as path() does, or a test would inspect a different file from the one
  // the helper used.
  std::filesystem::path host(const std::string& rel) const { return sysroot_.c("data/" + rel); }
};

TEST_F(FileUtilTest, ReadMissingFileGivesMinus2AndKeepsText) {
  LogCapture log;
  std::string text = "kept";
  EXPECT_EQ(read_whole_file(path("none"), text, false), -2);
  EXPECT_EQ(text, "kept");
  EXPECT_TRUE(log.contains(spdlog::level::debug, "Failed to open file C:\\data\\none: 2"));
  // A missing folder gives a different result from a missing file, so callers that accept only -2
  // as absent will treat this as an error.
  EXPECT_EQ(read_whole_file("C:\\nofolder\\deeper\\x", text, false), -3);
}

TEST_F(FileUtilTest, TrimRemovesTrailingBlanksOnlyWhenAsked) {
  sysroot_.write(host("s.conf"), "[global]\r\ntcc=true\r\n");
  std::string text;
  ASSERT_EQ(read_whole_file(path("s.conf"), text, true), 0);
  EXPECT_EQ(text, "[global]\r\ntcc=true");
  ASSERT_EQ(read_whole_file(path("s.conf"), text, false), 0);
  EXPECT_EQ(text, "[global]\r\ntcc=true\r\n");
  sysroot_.write(host("blank"), " \t\r\n ");
  ASSERT_EQ(read_whole_file(path("blank"), text, true), 0);
  EXPECT_EQ(text, "");
}

TEST_F(FileUtilTest, ReadsLargeBinaryFilesWhole) {
  // Three full chunks and 17 more bytes make the read loop end on a partial chunk. The pattern
  // includes zero bytes, which would cut the text short if it were appended as a C string.
  std::string data(3 * 4096 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  sysroot_.write(host("bin"), data);
  std::string text;
  ASSERT_EQ(read_whole_file(path("bin"), text, false), 0);
  EXPECT_EQ(text, data);
}

TEST_F(FileUtilTest, WriteWholeFileReplacesAndEmptyTruncates) {
  std::filesystem::create_directories(host(""));
  ASSERT_EQ(write_whole_file(path("f"), "first version"), 0);
  ASSERT_EQ(write_whole_file(path("f"), "second"), 0);
  EXPECT_EQ(TempSysroot::read(host("f")), "second");
  ASSERT_EQ(write_whole_file(path("f"), ""), 0);
  EXPECT_TRUE(std::filesystem::exists(host("f")));
  EXPECT_EQ(std::filesystem::file_size(host("f")), 0u);
  // No temporary file is left beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(host("")), {}), 1);
}

TEST_F(FileUtilTest, FailedWriteKeepsTheOldContent) {
  std::filesystem::create_directories(host(""));
  ASSERT_EQ(write_whole_file(path("f"), "good"), 0);
  machine::init_machine(machine::default_machine(0), false);
  // Fails one write with error 112, which hits the temporary file. The target has not been touched
  // by then, so it must still read "good".
  machine::add_fault({"WriteFile", "", "fail", 112, 1, 0});
  LogCapture log;
  EXPECT_EQ(write_whole_file(path("f"), "replacement"), -112);
  EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to write file C:\\data\\f: 112"));
  EXPECT_EQ(TempSysroot::read(host("f")), "good");
  // A single entry means that the temporary file was deleted after the failure.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(host("")), {}), 1);
}

TEST_F(FileUtilTest, WriteIntoMissingFolderFailsWithPathNotFound) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(write_whole_file("C:\\missing\\f", "x"), -3);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Failed to CreateFile\n");
}

TEST_F(FileUtilTest, WriteFileAtZeroesOnlyTheRange) {
  sysroot_.write(host("disk"), std::string(10000, 'x'));
  ASSERT_EQ(write_file_at(path("disk"), 4096, 4096), 0);
  std::string got = TempSysroot::read(host("disk"));
  ASSERT_EQ(got.size(), 10000u) << "the file must not be truncated";
  EXPECT_EQ(got.substr(0, 4096), std::string(4096, 'x'));
  EXPECT_EQ(got.substr(4096, 4096), std::string(4096, '\0'));
  EXPECT_EQ(got.substr(8192), std::string(10000 - 8192, 'x'));
  // Offsets above 4 GiB keep their high half.
  ASSERT_EQ(write_file_at(path("sparse"), (5ull << 30) + 3, 10), 0);
  // The size is the offset plus the length, 5 GiB + 3 + 10. With the high half lost, the file
  // would end near 1 GiB.
  EXPECT_EQ(std::filesystem::file_size(host("sparse")), (5ull << 30) + 13);
}

TEST_F(FileUtilTest, DiskWriteBelowOneBlockPadsTheBlockWithZeros) {
  sysroot_.write(host("dev"), std::string(16384, 'y'));
  std::vector<unsigned char> data(512, 0xAB);
  ASSERT_EQ(disk_rw_at(path("dev"), data.data(), 8192, 512, false), 0);
  std::string got = TempSysroot::read(host("dev"));
  EXPECT_EQ(got.substr(0, 8192), std::string(8192, 'y'));
  EXPECT_EQ(got.substr(8192, 512), std::string(512, '\xAB'));
  EXPECT_EQ(got.substr(8192 + 512, 3584), std::string(3584, '\0'));
  EXPECT_EQ(got.substr(12288), std::string(4096, 'y'));
}

TEST_F(FileUtilTest, DiskReadBelowOneBlockReturnsOnlyTheAskedBytes) {
  std::string content(8192, '\0');
  // 251 does not divide 4096, so each block starts at a different value: the byte at 4096 is 80,
  // while a read from offset 0 would give 0.
  for (int i = 0; i < 8192; ++i) content[i] = static_cast<char>(i % 251);
  sysroot_.write(host("dev"), content);
  // Longer than the 512 bytes asked for, so that the helper's full 4096-byte block spilling into
  // the caller's buffer would overwrite the 0xEE markers.
  std::vector<unsigned char> buf(600, 0xEE);
  ASSERT_EQ(disk_rw_at(path("dev"), buf.data(), 4096, 512, true), 0);
  for (int i = 0; i < 512; ++i) ASSERT_EQ(buf[i], static_cast<unsigned char>((4096 + i) % 251));
  for (int i = 512; i < 600; ++i) ASSERT_EQ(buf[i], 0xEE) << "wrote past the asked length";
}

TEST_F(FileUtilTest, DiskRangeFailures) {
  LogCapture log;
  std::vector<unsigned char> buf(8192);
  EXPECT_EQ(disk_rw_at("\\\\.\\PhysicalDrive9", buf.data(), 0, 4096, true), -13);
  EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to CreateFile \\\\.\\PhysicalDrive9: 2"));
  // A read that runs past the end of the device is short: a failure, not data.
  sysroot_.write(host("small"), std::string(6000, 'z'));
  // From 4096 only 6000 - 4096 = 1904 bytes remain, so the read itself succeeds but comes back
  // short.
  EXPECT_EQ(disk_rw_at(path("small"), buf.data(), 4096, 4096, true), -5);
  EXPECT_TRUE(log.contains("Short read offset(4096)-(4096)bytes => 1904 bytes"));
}

TEST_F(FileUtilTest, HelpersLeakNoHandles) {
  // The count is compared with the one before rather than with zero, so handles opened elsewhere
  // do not matter. The calls include a failing open as well as successful ones.
  const std::size_t before = win::open_handle_count();
  std::string text;
  sysroot_.write(host("f"), "abc");
  read_whole_file(path("f"), text, false);
  read_whole_file(path("missing"), text, false);
  write_whole_file(path("g"), "x");
  write_file_at(path("g"), 0, 10);
  std::vector<unsigned char> buf(4096);
  disk_rw_at(path("f"), buf.data(), 0, 16, true);
  EXPECT_EQ(win::open_handle_count(), before);
}

}  // namespace
}  // namespace kalvo
