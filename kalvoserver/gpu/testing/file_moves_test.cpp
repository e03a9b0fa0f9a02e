// The benchmarks' yardstick process: its jobs' bytes land where the shares
// say, checked reads fail on other bytes, staged callers move the same bytes,
// and a job it cannot run ends it without a false answer.
#include "gpu/testing/file_moves.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sysroot.h"

namespace kalvo::testing {
namespace {

// The shares in these tests stay inside this size, and bytes not yet written read back as zero.
constexpr std::uint64_t kImageBytes = 64 * 1024;

class FileMovesTest : public SysrootTest {
 protected:
  FileMovesTest() {
    for (int i = 0; i < 3; ++i) {
      const std::string path = (sysroot_.path() / ("image" + std::to_string(i))).string();
      // The temporary stream closes at the end of the statement, so the image is complete before a
      // child opens it.
      std::ofstream(path, std::ios::binary) << std::string(kImageBytes, '\0');
      images_.push_back(path);
    }
  }

  // Reads the image without the yardstick, so a write is not judged by the code that made it.
  std::vector<std::uint8_t> bytes_of(int image, std::uint64_t offset, std::uint64_t length) const {
    std::vector<std::uint8_t> out(length);
    const int fd = ::open(images_[image].c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pread(fd, out.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
    ::close(fd);
    return out;
  }

  static FileShare share(std::uint32_t image, bool write, std::uint64_t offset, std::uint64_t bytes, std::uint8_t fill,
                         std::uint64_t buffer_offset = 0, std::uint64_t piece = 0) {
    FileShare s;
    s.image = image;
    s.write = write ? 1 : 0;
    s.offset = offset;
    s.bytes = bytes;
    s.piece = piece;
    s.buffer_offset = buffer_offset;
    s.fill = fill;
    // Reads made here are checked, so `fill` is the expected byte for them and the written byte
    // for writes.
    s.check = write ? 0 : 1;
    return s;
  }

  std::vector<std::string> images_;
};

TEST_F(FileMovesTest, WritesLandWhereTheirSharesSayAndCheckedReadsFindThem) {
  FileMoves moves(images_);
  ASSERT_TRUE(moves.running());
  // Plain and staged callers, whole shares and shares in pieces.
  struct Case {
    bool staged;
    std::uint64_t piece;
  } cases[] = {{false, 0}, {true, 0}, {false, 4096}, {true, 8192}};
  std::uint8_t fill = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "staged " << c.staged << ", piece " << c.piece);
    // Each case gets a new byte, 0x11 to 0x14, so data left by the case before cannot pass for
    // this one's.
    ++fill;
    FileMovesCaller writer;
    // The shares use buffer bytes 0 to 16383 and 16384 to 32767, which is why 32768 staged bytes
    // cover both.
    writer.shares = {share(0, true, 4096, 16384, fill, 0, c.piece), share(1, true, 8192, 16384, fill, 16384, c.piece)};
    if (c.staged) writer.staged_bytes = 32768;
    const auto written = moves.run({writer});
    ASSERT_TRUE(written);
    EXPECT_GT(written->seconds, 0);
    EXPECT_EQ(bytes_of(0, 4096, 16384), std::vector<std::uint8_t>(16384, fill));
    EXPECT_EQ(bytes_of(1, 8192, 16384), std::vector<std::uint8_t>(16384, fill));
    // Every case writes the same ranges, so the neighbouring blocks must still be zero in the last
    // one.
    EXPECT_EQ(bytes_of(0, 0, 4096), std::vector<std::uint8_t>(4096, 0));  // nothing outside the share
    EXPECT_EQ(bytes_of(1, 8192 + 16384, 4096), std::vector<std::uint8_t>(4096, 0));

    FileMovesCaller reader;
    reader.shares = {share(0, false, 4096, 16384, fill, 0, c.piece), share(1, false, 8192, 16384, fill, 16384, c.piece)};
    if (c.staged) reader.staged_bytes = 32768;
    EXPECT_TRUE(moves.run({reader}));
  }
}

TEST_F(FileMovesTest, AReadThatFindsOtherBytesFailsAndTheProcessServesOn) {
  FileMoves moves(images_);
  FileMovesCaller writer;
  writer.shares = {share(2, true, 0, 8192, 0x5A)};
  ASSERT_TRUE(moves.run({writer}));
  FileMovesCaller reader;
  reader.shares = {share(2, false, 0, 8192, 0x5B)};
  EXPECT_FALSE(moves.run({reader}));
  // Bytes 4096 to 12287: the first is 0x5A and passes, the last is zero, so it is the check of the
  // last byte that fails.
  reader.shares = {share(2, false, 4096, 8192, 0x5A)};  // its last block never written
  EXPECT_FALSE(moves.run({reader}));
  // The same process must still answer correctly after two failed jobs.
  reader.shares = {share(2, false, 0, 8192, 0x5A)};
  EXPECT_TRUE(moves.run({reader}));
}

TEST_F(FileMovesTest, SeveralCallersMoveTheirOwnBytesAtOnce) {
  FileMoves moves(images_);
  // Caller c owns bytes c * 8192 onward in all three images, so caller 3 writes 24576 to 32767.
  // The ranges do not overlap, and a mixed-up caller shows as a wrong fill.
  std::vector<FileMovesCaller> callers(4);
  for (std::uint32_t c = 0; c < callers.size(); ++c)
    for (std::uint32_t i = 0; i < 3; ++i)
      callers[c].shares.push_back(share(i, true, c * 8192, 8192, static_cast<std::uint8_t>(0x40 + c), i * 8192));
  ASSERT_TRUE(moves.run(callers));
  for (std::uint32_t c = 0; c < callers.size(); ++c)
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(bytes_of(i, c * 8192, 8192), std::vector<std::uint8_t>(8192, static_cast<std::uint8_t>(0x40 + c)))
          << "caller " << c << ", image " << i;
}

TEST_F(FileMovesTest, AJobItCannotRunEndsTheProcessWithoutAnAnswer) {
  FileMoves moves(images_);
  FileMovesCaller bad;
  // take_job refuses index 7 among three images and the child leaves its loop, so run() meets the
  // end of the stream.
  bad.shares = {share(7, true, 0, 4096, 1)};  // no such image
  EXPECT_FALSE(moves.run({bad}));
  FileMovesCaller good;
  good.shares = {share(0, true, 0, 4096, 1)};
  // A valid job now fails too, because nobody is left to take it, and image 0 must stay zero.
  EXPECT_FALSE(moves.run({good}));
  EXPECT_EQ(bytes_of(0, 0, 4096), std::vector<std::uint8_t>(4096, 0));
}

TEST(FileMovesStart, AProgramThatCannotStartLeavesNoProcess) {
  FileMoves moves({}, "/nonexistent/kalvo-file-moves");
  EXPECT_FALSE(moves.running());
  // Without a process even an empty job gives no result, though a live one would answer it with
  // success.
  EXPECT_FALSE(moves.run({}));
}

}  // namespace
}  // namespace kalvo::testing

// The cases, or, re-executed with --file-moves, the process they test.
int main(int argc, char** argv) {
  // This must come before GoogleTest starts: in the child stdout is the socket, and any test
  // output would be read as part of an Answer.
  if (argc >= 2 && std::strcmp(argv[1], "--file-moves") == 0)
    return kalvo::testing::file_moves_main(std::vector<std::string>(argv + 2, argv + argc));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
