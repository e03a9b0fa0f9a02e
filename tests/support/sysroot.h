// A fresh simulated system root for each test: a temporary folder that
// $KALVO_SYSROOT points at for the test's lifetime, removed afterwards.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace kalvo::testing {

class TempSysroot {
 public:
  TempSysroot();
  ~TempSysroot();
  TempSysroot(const TempSysroot&) = delete;
  TempSysroot& operator=(const TempSysroot&) = delete;

  const std::filesystem::path& path() const { return root_; }
  // The host path of a Windows path on drive C: ("Program Files/Morvane/conf").
  std::filesystem::path c(const std::string& relative) const { return root_ / "C" / relative; }
  // Writes a host file (creating folders) and returns its path.
  std::filesystem::path write(const std::filesystem::path& file, const std::string& content) const;
  static std::string read(const std::filesystem::path& file);

 private:
  std::filesystem::path root_;
  std::string saved_;
  bool had_saved_ = false;
};

// A test whose every case runs in its own system root.
class SysrootTest : public ::testing::Test {
 protected:
  TempSysroot sysroot_;
};

}  // namespace kalvo::testing
