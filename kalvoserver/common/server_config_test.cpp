/*
 * Checks how the settings file overlays the built-in switches. The fixture writes an INI text
 * under its system root, and each KalvoServerConfig reads that text in its constructor, so the
 * file has to be in place before the object is made. The last test drives ConfigIni directly, with
 * a default of its own and a path that does not exist.
 */
#include "common/server_config.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "sysroot.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using kalvo::testing::SysrootTest;

class ServerConfigTest : public SysrootTest {
 protected:
  void settings(const std::string& text) {
    sysroot_.write(sysroot_.c("Program Files/Morvane/conf/kalvoserver.conf"), text);
  }
};

TEST_F(ServerConfigTest, MissingFileKeepsTheDefaults) {
  LogCapture log;
  KalvoServerConfig config;
  EXPECT_TRUE(config.get_bool("tcc"));
  EXPECT_FALSE(config.get_bool("all_auto_dblfwd"));
  EXPECT_FALSE(config.get_bool("intel_auto_dblfwd"));
  EXPECT_FALSE(config.get_bool("enable_ssl"));
  // A key that neither the defaults nor the file sets reads as false; it is not an error.
  EXPECT_FALSE(config.get_bool("no_such_key"));
  EXPECT_TRUE(log.contains(spdlog::level::debug, "[KalvoServerConfig] fail to load config"));
}

TEST_F(ServerConfigTest, FileLinesAsTheParserReadsThem) {
  struct Case {
    const char* text;
    bool tcc;
  };
  const Case cases[] = {
      {"[global]\ntcc=false\n", false},
      {"tcc=false\n", true},                      // no section: stored as "-tcc"
      {"[global]\ntcc=FALSE", false},
      {"[global]\ntcc=TRUE", true},
      {"[global]\ntcc=1", true},
      {"[global]\ntcc=yes", false},
      {"[global]\ntcc=", false},
      {"[global]\n \t \ntcc=false", false},      // a blank line does not end the reading
      {"[global]\n=tcc\ntcc==true", false},      // value "=true"
      {"[global\ntcc=false", true},               // no section line: still section ""
      {"[global]\ntcc=false\ntcc=true", false},  // first setting wins
      {"[global]\r\ntcc=false\r\n", false},
      {"[global]\nt c c = f a l s e", false},
      {"[global]\n#tcc=false", true},
      {"[other]\ntcc=false", true},
  };
  // tcc is true by default, so true in a row can mean that the line was ignored, while false shows
  // that the file's value took hold. "yes" and the empty value do replace the default and then
  // fail the test for "true" or "1".
  for (const Case& c : cases) {
    settings(c.text);
    // Made anew for each row, because only the constructor reads the file just written.
    KalvoServerConfig config;
    EXPECT_EQ(config.get_bool("tcc"), c.tcc) << c.text;
  }
}

TEST_F(ServerConfigTest, FileSetsOtherSwitchesAndNewKeys) {
  settings("[global]\nall_auto_dblfwd=True\nbrand_new=1\n");
  KalvoServerConfig config;
  EXPECT_TRUE(config.get_bool("all_auto_dblfwd"));
  EXPECT_TRUE(config.get_bool("brand_new"));
  EXPECT_TRUE(config.get_bool("tcc"));
}

TEST(ConfigIni, FailedLoadChangesNothing) {
  kalvo::testing::TempSysroot root;
  ConfigIni ini({{"s", {{"k", "true"}}}});
  EXPECT_FALSE(ini.load("C:\\missing.conf"));
  EXPECT_TRUE(ini.get_bool("s", "k"));
}

}  // namespace
}  // namespace kalvo
